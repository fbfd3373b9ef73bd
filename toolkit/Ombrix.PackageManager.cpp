#include "Ombrix.PackageManager.h"

#include "Application.h"
#include "Ombrix.SystemInfo.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

using Platform::TStringList;
using namespace OmbrixPackageManager;

namespace {

using TKind = TOmbrixSystemInfo::TDistributionKind;
using TOption = TOmbrixCmdLine::TCmdOption;
using TOnPackageInstalled = TOmbrixPackageManager::TOnPackageInstalled;

enum class TFamily { None, Apt, Yum };

TFamily Family() {
  switch (TOmbrixSystemInfo::FDistribution.Kind) {
    case TKind::Ubuntu:
    case TKind::Mint:
    case TKind::Debian:
      return TFamily::Apt;
    case TKind::RedHat:
    case TKind::Fedora:
      return TFamily::Yum;
    case TKind::Unknown:
      break;
  }
  return TFamily::None;
}

std::string NotSupportedMessage() {
  return Platform::Format(rsLinuxDistNotSupport, {TOmbrixSystemInfo::FDistribution.KindStr()});
}

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Debian's package-name characters, with an optional ":arch"; RPM names
// may also hold capitals and "_" (mesa-libGLU) but carry no architecture
// here. A name is put into a root shell as it is, so this is all that keeps
// a blank, a quote or a ";" in it from running as a command of its own, and
// a leading "-" from reading as an option.
bool IsValidPackageName(std::string_view Name, TFamily Family) {
  const bool rpm = Family == TFamily::Yum;
  auto first = [rpm](char c) { return IsLowerOrDigit(c) || (rpm && c >= 'A' && c <= 'Z'); };
  auto next = [&](char c) { return first(c) || c == '+' || c == '-' || c == '.' || (rpm && c == '_'); };
  std::string_view arch;
  bool hasArch = false;
  if (!rpm) {
    if (auto colon = Name.find(':'); colon != std::string_view::npos) {
      arch = Name.substr(colon + 1);
      Name = Name.substr(0, colon);
      hasArch = true;
    }
  }
  if (Name.size() < 2 || !first(Name[0]) || !std::all_of(Name.begin() + 1, Name.end(), next)) return false;
  if (!hasArch) return true;
  return !arch.empty() && IsLowerOrDigit(arch[0]) &&
         std::all_of(arch.begin() + 1, arch.end(), [](char c) { return IsLowerOrDigit(c) || c == '-'; });
}

std::string InvalidNameMessage(const std::string& Name, TFamily Family) {
  return Platform::Format(Family == TFamily::Yum ? rsInvalidRpmPackageName : rsInvalidPackageName, {Name});
}

// apt-get only asks before changing packages; yum asks for everything.
std::string UpdateCommand(const std::string& Verb) {
  const std::string I = TOmbrixPackageManager::GetLinuxInstallerCommand();
  if (Verb == "update" && Family() == TFamily::Apt) return I + " update";
  return I + " " + Verb + " -y";
}

std::string InstallCommand(const std::string& PackageName) {
  return TOmbrixPackageManager::GetLinuxInstallerCommand() + " install -y " + PackageName;
}

std::string UpdateChain() {
  return UpdateCommand("update") + " && " + UpdateCommand("upgrade") + " && " + UpdateCommand("dist-upgrade");
}

// One shell holds the whole chain, so that the runner's "pkexec " in front
// and " 2>&1" behind cover every command of it. pkexec starts the shell with
// a clean environment, hence the export inside; standard input is closed so
// that no question can stop or hang a run started from the window. The shell
// is named by its path: pkexec looks a bare name up on the user's PATH, and
// would run as root whatever "sh" the user put first there.
std::string ShellLine(const std::string& Chain) {
  return "/bin/sh -c " + TOmbrixCmdLine::QuotePath("export DEBIAN_FRONTEND=noninteractive; " + Chain) + " < /dev/null";
}

// What one run needs until its end is reported. A later step of the
// stepwise update holds the step before it, and the caller's callbacks stay
// in the first context of the chain.
struct TRunContext {
  TOnPackageInstalled OnPackageInstalled;
  TOmbrixCmdLine::TOnNewLine OnLog;
  std::string PackageName;
  const TStringList* PackageNames = nullptr;
  std::shared_ptr<const TRunContext> Previous;

  const TRunContext& Origin() const { return Previous ? Previous->Origin() : *this; }
};
using TContextPtr = std::shared_ptr<const TRunContext>;

void StartRun(const std::string& Chain, const TContextPtr& Context, TOmbrixCmdLine::TOnCommandTerminated OnEnd) {
  TOmbrixCmdLine::ExecuteCommandLineAsynch(
      ShellLine(Chain),
      [Context](bool IsCommand, const std::string& Line) {
        const auto& onLog = Context->Origin().OnLog;
        if (onLog) onLog(IsCommand, Line);
      },
      std::move(OnEnd), {TOption::RunWithRootPrivileges, TOption::CatchStdError});
}

// A run that cannot start (a distribution of neither family, a name that is
// no package name) is still heard of through the end callback, on the UI
// thread like any run's end; a callback that raises, whatever it raises, is
// told once more, as the runner would, and a second raise is dropped.
void ReportRefusal(const TOnPackageInstalled& OnEnd, const std::function<std::string()>& Subject,
                   const std::string& Message) {
  if (!OnEnd) return;
  Platform::TThread::Synchronize([&] {
    try {
      OnEnd(Subject(), false, Message);
    } catch (...) {
      try {
        OnEnd(Subject(), false, Platform::ExceptionMessage(std::current_exception()));
      } catch (...) {
      }
    }
  });
}

void ReportUnsupported(const TOnPackageInstalled& OnEnd, const std::function<std::string()>& Subject) {
  ReportRefusal(OnEnd, Subject, NotSupportedMessage());
}

std::string SingleStepSubject(const TStringList& PackageNames) {
  return "package manager update and packages installed: " + PackageNames.CommaText();
}

const char* const cUpdateSteps[] = {"update", "upgrade", "dist-upgrade"};

void RunUpdateStep(int Step, const TContextPtr& Context) {
  StartRun(UpdateCommand(cUpdateSteps[Step]), Context, [Context, Step](bool Success, const std::string& ErrorMessage) {
    if (Success && Step < 2) {
      auto next = std::make_shared<TRunContext>();
      next->Previous = Context;
      RunUpdateStep(Step + 1, next);
      return;
    }
    const auto& onEnd = Context->Origin().OnPackageInstalled;
    if (onEnd) onEnd(cUpdateSteps[Step], Success, ErrorMessage);
  });
}

}  // namespace

std::string TOmbrixPackageManager::GetLinuxInstallerCommand() {
  switch (Family()) {
    case TFamily::Apt:
      return "apt-get";
    case TFamily::Yum:
      return "yum";
    case TFamily::None:
      break;
  }
  return "";
}

std::unique_ptr<TStringList> TOmbrixPackageManager::GetInstalledPackages() {
  std::string command;
  switch (Family()) {
    case TFamily::Apt:
      command = "ls /var/lib/dpkg/info/*.list | sed 's#.*/##;s#\\.list##'";
      break;
    case TFamily::Yum:
      command = "rpm -qa";
      break;
    case TFamily::None:
      throw EOmbrixPackageManager(NotSupportedMessage());
  }
  auto list = TOmbrixCmdLine::ExecuteCommandLineSynch(command, {TOption::TrimLine});
  // Multi-arch packages of the machine's own architecture are listed under
  // their plain name, which is what callers look for.
  static constexpr std::string_view cArch = ":amd64";
  for (int i = 0; i < list->Count(); ++i) {
    std::string& line = (*list)[i];
    if (Platform::EndsText(cArch, line)) line.resize(line.size() - cArch.size());
  }
  return list;
}

void TOmbrixPackageManager::InstallPackage(const std::string& PackageName, TOnPackageInstalled OnPackageInstalled,
                                           TOmbrixCmdLine::TOnNewLine OnLog) {
  if (Family() == TFamily::None) {
    ReportUnsupported(OnPackageInstalled, [&] { return PackageName; });
    return;
  }
  if (!IsValidPackageName(PackageName, Family())) {
    ReportRefusal(OnPackageInstalled, [&] { return PackageName; }, InvalidNameMessage(PackageName, Family()));
    return;
  }
  auto context = std::make_shared<TRunContext>();
  context->OnPackageInstalled = std::move(OnPackageInstalled);
  context->OnLog = std::move(OnLog);
  context->PackageName = PackageName;
  StartRun(InstallCommand(PackageName), context, [context](bool Success, const std::string& ErrorMessage) {
    if (context->OnPackageInstalled) context->OnPackageInstalled(context->PackageName, Success, ErrorMessage);
  });
}

void TOmbrixPackageManager::UpdatePackageInstaller(TOnPackageInstalled OnPackageInstallerUpdated, bool SingleStep,
                                                   TOmbrixCmdLine::TOnNewLine OnLog) {
  if (Family() == TFamily::None) {
    ReportUnsupported(OnPackageInstallerUpdated,
                      [&] { return std::string(SingleStep ? "update, upgrade and dist-upgrade" : cUpdateSteps[0]); });
    return;
  }
  auto context = std::make_shared<TRunContext>();
  context->OnPackageInstalled = std::move(OnPackageInstallerUpdated);
  context->OnLog = std::move(OnLog);
  if (!SingleStep) {
    RunUpdateStep(0, context);
    return;
  }
  StartRun(UpdateChain(), context, [context](bool Success, const std::string& ErrorMessage) {
    if (context->OnPackageInstalled)
      context->OnPackageInstalled("update, upgrade and dist-upgrade", Success, ErrorMessage);
  });
}

void TOmbrixPackageManager::UpdatePackageInstallerAndInstallPackagesInSingleStep(
    const TStringList& PackageNames, TOnPackageInstalled OnPackageInstallerUpdatedAndAllPackageInstalled,
    TOmbrixCmdLine::TOnNewLine OnLog) {
  if (Family() == TFamily::None) {
    ReportUnsupported(OnPackageInstallerUpdatedAndAllPackageInstalled, [&] { return SingleStepSubject(PackageNames); });
    return;
  }
  for (const std::string& name : PackageNames) {
    if (IsValidPackageName(name, Family())) continue;
    ReportRefusal(OnPackageInstallerUpdatedAndAllPackageInstalled, [&] { return SingleStepSubject(PackageNames); },
                  InvalidNameMessage(name, Family()));
    return;
  }
  std::string chain = UpdateChain();
  for (const std::string& name : PackageNames) chain += " && " + InstallCommand(name);

  auto context = std::make_shared<TRunContext>();
  context->OnPackageInstalled = std::move(OnPackageInstallerUpdatedAndAllPackageInstalled);
  context->OnLog = std::move(OnLog);
  context->PackageNames = &PackageNames;
  StartRun(chain, context, [context](bool Success, const std::string& ErrorMessage) {
    // The names are read now, not copied at the start: the list is the
    // caller's and may only be looked at while the caller keeps it.
    if (context->OnPackageInstalled)
      context->OnPackageInstalled(SingleStepSubject(*context->PackageNames), Success, ErrorMessage);
  });
}

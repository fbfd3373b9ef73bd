#include "Ombrix.PackageManager.h"

#include "Application.h"
#include "Ombrix.SystemInfo.h"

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
// that no question can stop or hang a run started from the window.
std::string ShellLine(const std::string& Chain) {
  return "sh -c " + TOmbrixCmdLine::QuotePath("export DEBIAN_FRONTEND=noninteractive; " + Chain) + " < /dev/null";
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

// Nothing can run on a distribution of neither family; the caller still
// hears of it through its end callback, on the UI thread like any run's end,
// and a callback that raises is told once more, as the runner would.
void ReportUnsupported(const TOnPackageInstalled& OnEnd, const std::function<std::string()>& Subject) {
  if (!OnEnd) return;
  const std::string message = NotSupportedMessage();
  Platform::TThread::Synchronize([&] {
    try {
      OnEnd(Subject(), false, message);
    } catch (const Platform::Exception& e) {
      try {
        OnEnd(Subject(), false, e.Message());
      } catch (const Platform::Exception&) {
      }
    }
  });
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

// The package manager's command lines, subjects and outcomes. Every run
// that reaches a shell goes to the recording stand-in that isolated-run.sh
// mounts over the package manager, elevated for real through pkexec as the
// test user; nothing here updates or installs a package.
#include "Application.h"
#include "../cmdline/RaiseKinds.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.PackageManager.h"
#include "Ombrix.SystemInfo.h"
#include "machine_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <glibmm/error.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unistd.h>

using namespace MachineTest;
namespace fs = std::filesystem;
using TKind = TOmbrixSystemInfo::TDistributionKind;
using TList = std::vector<std::string>;
using TLogLine = std::pair<bool, std::string>;
using TEnd = std::tuple<std::string, bool, std::string>;

namespace {

// Initializes the application once, before any test. PumpUntil relies on its message processing to
// deliver what the worker threads report.
class TApplicationEnvironment : public testing::Environment {
public:
  void SetUp() override { Platform::Application.Initialize(); }
};
// Registration runs during static initialization, and gtest takes ownership of the environment.
[[maybe_unused]] testing::Environment* const cApplication =
    testing::AddGlobalTestEnvironment(new TApplicationEnvironment);

// Records every log line with its command flag, and every end. The callbacks capture this, so a
// recorder must outlive the run it watches.
struct TRecorder {
  std::vector<TLogLine> Log;
  std::vector<TEnd> Ends;
  TOmbrixCmdLine::TOnNewLine OnLog() {
    return [this](bool IsCommand, const std::string& Line) { Log.emplace_back(IsCommand, Line); };
  }
  TOmbrixPackageManager::TOnPackageInstalled OnEnd() {
    return [this](const std::string& Subject, bool Success, const std::string& Message) {
      Ends.emplace_back(Subject, Success, Message);
    };
  }
};

// Hands the lines and ends of the reader threads over until Done holds; the
// limit only keeps a broken run from hanging the suite.
bool PumpUntil(const std::function<bool()>& Done) {
  // The steady clock keeps the limit unaffected by changes to the wall clock.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // ProcessMessages delivers what the reader threads queued. WaitForEvents(50) keeps the loop
    // from spinning between checks.
    Platform::Application.ProcessMessages();
    Platform::Application.WaitForEvents(50);
  }
  return true;
}

enum class TOp { Install, UpdateSingleStep, UpdateStepwise, UpdateAndInstall };

void Start(TOp Op, const Platform::TStringList& Packages, const TOmbrixPackageManager::TOnPackageInstalled& OnEnd,
           const TOmbrixCmdLine::TOnNewLine& OnLog) {
  switch (Op) {
    case TOp::Install:
      // Install uses only the first name, so Packages must not be empty for this operation.
      TOmbrixPackageManager::InstallPackage(Packages[0], OnEnd, OnLog);
      break;
    case TOp::UpdateSingleStep:
      // true runs update, upgrade and dist-upgrade as one chain, while false runs them as separate
      // commands.
      TOmbrixPackageManager::UpdatePackageInstaller(OnEnd, true, OnLog);
      break;
    case TOp::UpdateStepwise:
      TOmbrixPackageManager::UpdatePackageInstaller(OnEnd, false, OnLog);
      break;
    case TOp::UpdateAndInstall:
      TOmbrixPackageManager::UpdatePackageInstallerAndInstallPackagesInSingleStep(Packages, OnEnd, OnLog);
      break;
  }
}

const char* OpName(TOp Op) {
  // The array is indexed by the enum's value, so it must keep the order of TOp.
  const char* const names[] = {"Install", "UpdateSingleStep", "UpdateStepwise", "UpdateAndInstall"};
  return names[static_cast<int>(Op)];
}
void PrintTo(TOp Op, std::ostream* os) { *os << OpName(Op); }

void Start(TOp Op, const Platform::TStringList& Packages, TRecorder& R) { Start(Op, Packages, R.OnEnd(), R.OnLog()); }

Platform::TStringList ListOf(const TList& Names) {
  Platform::TStringList l;
  for (const auto& n : Names) l.Add(n);
  return l;
}

const std::string cNotSupported = "Linux Distribution \"Unknown\" not supported";

// ---- without a shell --------------------------------------------------------

class TKindScope {
public:
  explicit TKindScope(TKind Kind) : FSaved(TOmbrixSystemInfo::FDistribution.Kind) {
    TOmbrixSystemInfo::FDistribution.Kind = Kind;
  }
  ~TKindScope() { TOmbrixSystemInfo::FDistribution.Kind = FSaved; }

private:
  TKind FSaved;
};

TEST(InstallerCommand, FollowsTheKindsFamily) {
  // Ubuntu, Mint and Debian share apt-get, RedHat and Fedora share yum, and Unknown gets an empty
  // command.
  const std::pair<TKind, const char*> cases[] = {{TKind::Ubuntu, "apt-get"}, {TKind::Mint, "apt-get"},
                                                 {TKind::Debian, "apt-get"}, {TKind::RedHat, "yum"},
                                                 {TKind::Fedora, "yum"},     {TKind::Unknown, ""}};
  for (const auto& [kind, command] : cases) {
    TKindScope scope(kind);
    // The cast prints the kind's number, so a failure shows which kind broke.
    EXPECT_EQ(TOmbrixPackageManager::GetLinuxInstallerCommand(), command) << static_cast<int>(kind);
  }
}

TEST(UnknownKind, ListingIsRefused) {
  TKindScope scope(TKind::Unknown);
  try {
    TOmbrixPackageManager::GetInstalledPackages();
    ADD_FAILURE() << "no exception";
  } catch (const EOmbrixPackageManager& e) {
    EXPECT_EQ(e.Message(), cNotSupported);
  }
}

struct TUnknownCase {
  const char* Name;
  TOp Op;
  TList Packages;
  const char* Subject;
};
void PrintTo(const TUnknownCase& c, std::ostream* os) { *os << c.Name; }

// The subjects show the rule. Install reports the package name, a single-step update a fixed text,
// and a stepwise update its first step, "update". The combined run reports a prefix plus the names
// joined by commas with no blanks. With no names, the subject ends in ": ".
const TUnknownCase cUnknownCases[] = {
    {"Install", TOp::Install, {"libgtk-3-bin"}, "libgtk-3-bin"},
    {"UpdateSingleStep", TOp::UpdateSingleStep, {}, "update, upgrade and dist-upgrade"},
    {"UpdateStepwise", TOp::UpdateStepwise, {}, "update"},
    {"UpdateAndInstall", TOp::UpdateAndInstall, {"libgtk-3-common", "libgtk-3-bin"},
     "package manager update and packages installed: libgtk-3-common,libgtk-3-bin"},
    {"UpdateAndInstallNothing", TOp::UpdateAndInstall, {}, "package manager update and packages installed: "},
};

class UnknownKindRun : public testing::TestWithParam<TUnknownCase> {
protected:
  // Every case runs with the Unknown kind, so no command is ever built.
  TKindScope FKind{TKind::Unknown};
};

TEST_P(UnknownKindRun, ReportsAtOnceAndRunsNothing) {
  const auto names = ListOf(GetParam().Packages);
  TRecorder r;
  Start(GetParam().Op, names, r);
  // Exactly one failed end arrives before Start returns. There is no log line and no worker thread
  // left behind.
  EXPECT_EQ(r.Ends, (std::vector<TEnd>{{GetParam().Subject, false, cNotSupported}}));
  EXPECT_TRUE(r.Log.empty());
  EXPECT_EQ(Platform::Application.LiveWorkerThreads(), 0);
}

// Whatever the callback raises, it is told once more with the exception's
// message (a fixed text for a type that carries none), and a second raise
// is dropped: nothing reaches the caller of the operation.
TEST_P(UnknownKindRun, ACallbackThatRaisesIsToldOnceMore) {
  const auto names = ListOf(GetParam().Packages);
  // Each raise kind supplies Raise and the Message its second report must carry. The raises
  // include types that carry no message of their own.
  for (const TRaiseKind& kind : RaiseKinds()) {
    SCOPED_TRACE(kind.Name);
    std::vector<TEnd> ends;
    auto onEnd = [&](const std::string& Subject, bool Success, const std::string& Message) {
      ends.emplace_back(Subject, Success, Message);
      kind.Raise();
    };
    // No log callback, and neither raise may escape Start.
    EXPECT_NO_THROW(Start(GetParam().Op, names, onEnd, {}));
    // The second report follows the first raise. A third would follow only if the raise from the
    // second report had not been dropped.
    EXPECT_EQ(ends, (std::vector<TEnd>{{GetParam().Subject, false, cNotSupported},
                                       {GetParam().Subject, false, kind.Message}}));
  }
}

TEST_P(UnknownKindRun, EmptyCallbacksAreSkipped) {
  const auto names = ListOf(GetParam().Packages);
  switch (GetParam().Op) {
    case TOp::Install:
      // Both callbacks are empty, and no exception may reach the caller.
      EXPECT_NO_THROW(TOmbrixPackageManager::InstallPackage(names[0], {}, {}));
      break;
    case TOp::UpdateSingleStep:
    case TOp::UpdateStepwise:
      EXPECT_NO_THROW(TOmbrixPackageManager::UpdatePackageInstaller({}, GetParam().Op == TOp::UpdateSingleStep, {}));
      break;
    case TOp::UpdateAndInstall:
      EXPECT_NO_THROW(TOmbrixPackageManager::UpdatePackageInstallerAndInstallPackagesInSingleStep(names, {}, {}));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, UnknownKindRun, testing::ValuesIn(cUnknownCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- runs through pkexec to the recording stand-in ---------------------------

const char* const cUbuntu = "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n";
// The cases' Kind fields show that cCentOS is read as the Fedora kind, cRHEL as RedHat and cArch
// as Unknown.
const char* const cCentOS = "ID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"9\"\n";
const char* const cRHEL = "ID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"9.3\"\n";
const char* const cArch = "ID=arch\nBUILD_ID=rolling\n";  // neither family

std::string Echo(const std::string& Chain) {
  // Builds the line that the log shows as the command. The chain runs in /bin/sh under pkexec,
  // with DEBIAN_FRONTEND exported, standard input from /dev/null and standard error merged into
  // the output.
  return "pkexec /bin/sh -c \"export DEBIAN_FRONTEND=noninteractive; " + Chain + "\" < /dev/null 2>&1";
}

const char* const cAptUpdate = "apt-get update && apt-get upgrade -y && apt-get dist-upgrade -y";
const TList cAptUpdateCalls = {"apt-get update", "apt-get upgrade -y", "apt-get dist-upgrade -y"};

struct TRunCase {
  const char* Name;
  const char* OsRelease;
  TKind Kind;
  TOp Op;
  TList Packages;
  const char* Plan;  // lines: NAME ARGS <tab> out|err|exit <tab> TEXT
  std::vector<TLogLine> Log;
  // The end is recorded as subject, success and message.
  TEnd End;
  TList Calls;
};
void PrintTo(const TRunCase& c, std::ostream* os) { *os << c.Name; }

// The message of a failed end is the text after "E: " of the last such line. Without one, the
// message is "Command ended with exit code N". A chain stops at its first failing command, so the
// calls end there. A stepwise run reports the step it stopped at, or "dist-upgrade" when all three
// succeed. On the yum family, update takes -y.
const TRunCase cRunCases[] = {
    {"UpdateAndInstallNothing", cUbuntu, TKind::Ubuntu, TOp::UpdateAndInstall, {},
     "apt-get update\tout\tHit:1 http://archive.example jammy InRelease\n",
     {{true,
       "pkexec /bin/sh -c \"export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get upgrade -y && "
       "apt-get dist-upgrade -y\" < /dev/null 2>&1"},
      {false, "Hit:1 http://archive.example jammy InRelease\n"}},
     {"package manager update and packages installed: ", true, ""},
     cAptUpdateCalls},

    // The warning goes to the error stream of the first command of the chain.
    {"UpdateAndInstallTwo", cUbuntu, TKind::Ubuntu, TOp::UpdateAndInstall, {"libgtk-3-common", "libgtk-3-bin"},
     "apt-get update\terr\tW: Some index files failed to download\n"
     "apt-get install -y libgtk-3-bin\tout\tSetting up libgtk-3-bin\n",
     {{true, Echo(std::string(cAptUpdate) +
                  " && apt-get install -y libgtk-3-common && apt-get install -y libgtk-3-bin")},
      {false, "W: Some index files failed to download\n"},
      {false, "Setting up libgtk-3-bin\n"}},
     {"package manager update and packages installed: libgtk-3-common,libgtk-3-bin", true, ""},
     {"apt-get update", "apt-get upgrade -y", "apt-get dist-upgrade -y", "apt-get install -y libgtk-3-common",
      "apt-get install -y libgtk-3-bin"}},

    {"ChainStopsAtTheFailingCommand", cUbuntu, TKind::Ubuntu, TOp::UpdateAndInstall, {"kv-missing", "libgtk-3-bin"},
     "apt-get install -y kv-missing\tout\tE: Unable to locate package kv-missing\n"
     "apt-get install -y kv-missing\texit\t100\n",
     {{true, Echo(std::string(cAptUpdate) + " && apt-get install -y kv-missing && apt-get install -y libgtk-3-bin")},
      {false, "E: Unable to locate package kv-missing\n"}},
     {"package manager update and packages installed: kv-missing,libgtk-3-bin", false,
      "Unable to locate package kv-missing\n"},
     {"apt-get update", "apt-get upgrade -y", "apt-get dist-upgrade -y", "apt-get install -y kv-missing"}},

    {"UpdateSingleStep", cUbuntu, TKind::Ubuntu, TOp::UpdateSingleStep, {}, "",
     {{true, Echo(cAptUpdate)}}, {"update, upgrade and dist-upgrade", true, ""}, cAptUpdateCalls},

    {"InstallOne", cUbuntu, TKind::Ubuntu, TOp::Install, {"libgtk-3-bin"},
     "apt-get install -y libgtk-3-bin\tout\tlibgtk-3-bin is already the newest version\n",
     {{true, Echo("apt-get install -y libgtk-3-bin")}, {false, "libgtk-3-bin is already the newest version\n"}},
     {"libgtk-3-bin", true, ""}, {"apt-get install -y libgtk-3-bin"}},

    {"StepwiseRunsAllThree", cUbuntu, TKind::Ubuntu, TOp::UpdateStepwise, {},
     "apt-get update\tout\tHit:1 http://archive.example jammy InRelease\n"
     "apt-get upgrade -y\tout\t0 upgraded, 0 newly installed\n"
     "apt-get dist-upgrade -y\tout\t0 upgraded, 0 newly installed\n",
     {{true, Echo("apt-get update")},
      {false, "Hit:1 http://archive.example jammy InRelease\n"},
      {true, Echo("apt-get upgrade -y")},
      {false, "0 upgraded, 0 newly installed\n"},
      {true, Echo("apt-get dist-upgrade -y")},
      {false, "0 upgraded, 0 newly installed\n"}},
     {"dist-upgrade", true, ""}, cAptUpdateCalls},

    {"StepwiseStopsAtUpdate", cUbuntu, TKind::Ubuntu, TOp::UpdateStepwise, {},
     "apt-get update\tout\tE: Could not get lock /var/lib/apt/lists/lock\n",
     {{true, Echo("apt-get update")}, {false, "E: Could not get lock /var/lib/apt/lists/lock\n"}},
     {"update", false, "Could not get lock /var/lib/apt/lists/lock\n"}, {"apt-get update"}},

    // A step that fails without an "E: " line stops the chain by its status.
    {"StepwiseStopsAtUpdateByStatus", cUbuntu, TKind::Ubuntu, TOp::UpdateStepwise, {},
     "apt-get update\terr\tsegmentation fault\napt-get update\texit\t100\n",
     {{true, Echo("apt-get update")}, {false, "segmentation fault\n"}},
     {"update", false, "Command ended with exit code 100"}, {"apt-get update"}},

    {"StepwiseStopsAtUpgrade", cUbuntu, TKind::Ubuntu, TOp::UpdateStepwise, {},
     "apt-get upgrade -y\terr\tE: Sub-process /usr/bin/dpkg returned an error code (1)\n",
     {{true, Echo("apt-get update")},
      {true, Echo("apt-get upgrade -y")},
      {false, "E: Sub-process /usr/bin/dpkg returned an error code (1)\n"}},
     {"upgrade", false, "Sub-process /usr/bin/dpkg returned an error code (1)\n"},
     {"apt-get update", "apt-get upgrade -y"}},

    {"StepwiseLastStepFails", cUbuntu, TKind::Ubuntu, TOp::UpdateStepwise, {},
     "apt-get dist-upgrade -y\tout\tE: first\napt-get dist-upgrade -y\tout\tE: second\n",
     {{true, Echo("apt-get update")},
      {true, Echo("apt-get upgrade -y")},
      {true, Echo("apt-get dist-upgrade -y")},
      {false, "E: first\n"},
      {false, "E: second\n"}},
     {"dist-upgrade", false, "second\n"}, cAptUpdateCalls},

    {"YumFamilyUpdateAndInstall", cCentOS, TKind::Fedora, TOp::UpdateAndInstall, {"gtk3"},
     "yum install -y gtk3\tout\tComplete!\n",
     {{true, Echo("yum update -y && yum upgrade -y && yum dist-upgrade -y && yum install -y gtk3")},
      {false, "Complete!\n"}},
     {"package manager update and packages installed: gtk3", true, ""},
     {"yum update -y", "yum upgrade -y", "yum dist-upgrade -y", "yum install -y gtk3"}},

    {"YumFamilyStepwise", cRHEL, TKind::RedHat, TOp::UpdateStepwise, {}, "",
     {{true, Echo("yum update -y")}, {true, Echo("yum upgrade -y")}, {true, Echo("yum dist-upgrade -y")}},
     {"dist-upgrade", true, ""}, {"yum update -y", "yum upgrade -y", "yum dist-upgrade -y"}},

    {"NeitherFamily", cArch, TKind::Unknown, TOp::UpdateAndInstall, {"libgtk-3-bin"}, "", {},
     {"package manager update and packages installed: libgtk-3-bin", false, cNotSupported}, {}},
};

// Every isolated case starts from a release file and a plan of its own.
void PrepareCase(const char* OsRelease, const char* Plan) {
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  // The tests run as the test user, so this is false and the commands go through pkexec.
  TOmbrixSystemInfo::FRunWithRootRights = ::geteuid() == 0;
  const std::string work = WorkDir();
  WriteFile(work + "/plan", Plan);
  WriteFile(work + "/calls", "");
  // Inside isolated-run.sh this path is the run's own file. ReadDistribution then re-detects the
  // kind from it.
  WriteFile("/etc/os-release", OsRelease);
  TOmbrixSystemInfo::ReadDistribution();
}

// The stand-in's record: "uid|DEBIAN_FRONTEND|standard input|NAME ARGS".
TList StandInCalls() { return ReadLines(WorkDir() + "/calls"); }

// Refuses to go on unless the package manager is the stand-in.
bool StandInInPlace() {
  return ReadFile("/usr/bin/apt-get").find("kelvane-fake-package-manager") != std::string::npos;
}

// The fixtures are written through fixed system paths, so these suites run
// only as the test user inside isolated-run.sh, where those paths are the
// run's own files.
template <typename TParam>
class TIsolatedSuite : public testing::TestWithParam<TParam> {
protected:
  void SetUp() override {
    if (!InIsolatedRun("packages")) GTEST_SKIP() << "runs only inside isolated-run.sh";
    // Elevation must come from pkexec, so the test user must not already be root.
    ASSERT_NE(::geteuid(), 0u) << "the runs are to be elevated through pkexec";
    ASSERT_TRUE(StandInInPlace()) << "the package manager is not the stand-in; not running anything";
  }
  void TearDown() override {
    // PATH is restored only when this case changed it.
    if (FPathChanged) ::setenv("PATH", FSavedPath.c_str(), 1);
  }
  // Puts Folder first on PATH, for this case alone.
  void PutFirstOnPath(const std::string& Folder) {
    const char* path = std::getenv("PATH");
    // The PATH saved here is the one restored in TearDown.
    FSavedPath = path ? path : "";
    FPathChanged = true;
    ::setenv("PATH", (Folder + ":" + FSavedPath).c_str(), 1);
  }

private:
  std::string FSavedPath;
  bool FPathChanged = false;
};

class IsolatedPackages : public TIsolatedSuite<TRunCase> {};

TEST_P(IsolatedPackages, CommandLineOutputAndOutcome) {
  const TRunCase& c = GetParam();
  PrepareCase(c.OsRelease, c.Plan);
  ASSERT_EQ(TOmbrixSystemInfo::FDistribution.Kind, c.Kind);

  const auto names = ListOf(c.Packages);
  TRecorder r;
  Start(c.Op, names, r);
  // Done only when an end has arrived and no worker thread is left, so the call record is complete
  // before it is read.
  ASSERT_TRUE(PumpUntil([&] { return !r.Ends.empty() && Platform::Application.LiveWorkerThreads() == 0; }))
      << "the run did not end";

  EXPECT_EQ(r.Log, c.Log);
  EXPECT_EQ(r.Ends, std::vector<TEnd>{c.End});
  TList expectedCalls;
  // Every call must run as uid 0, with DEBIAN_FRONTEND set to noninteractive and standard input
  // from /dev/null.
  for (const auto& call : c.Calls) expectedCalls.push_back("0|noninteractive|/dev/null|" + call);
  EXPECT_EQ(StandInCalls(), expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(Runs, IsolatedPackages, testing::ValuesIn(cRunCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// pkexec looks a bare program name up on the user's PATH before it asks
// for anyone's authentication: a "sh" that the user put first there must
// not be what runs as root. It would leave a mark, then do the shell's work.
class IsolatedPackagesUserPath : public TIsolatedSuite<TOp> {
protected:
  void SetUp() override {
    TIsolatedSuite::SetUp();
    // After a skip or fatal failure in the base SetUp, the fixture is left unbuilt. gtest then
    // does not run the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    FDir = std::make_unique<TTempDir>();
    FMark = *FDir / "ran";
    // The planted sh appends the uid it runs as to the mark, then hands over to /bin/sh so the
    // command still works.
    WriteFile(*FDir / "sh", "#!/bin/sh\nid -u >> '" + FMark + "'\nexec /bin/sh \"$@\"\n");
    // owner_all leaves the test user able to run the planted sh.
    fs::permissions(*FDir / "sh", fs::perms::owner_all);
    PutFirstOnPath(FDir->Path());
  }
  std::string FMark;
  std::unique_ptr<TTempDir> FDir;
};

TEST_P(IsolatedPackagesUserPath, RootRunsTheSystemShell) {
  PrepareCase(cUbuntu, "");
  // This first proves that an ordinary shell lookup does find the planted sh.
  ASSERT_EQ(::system("sh -c true"), 0);
  ASSERT_TRUE(fs::exists(FMark)) << "the user's sh is not the one found on PATH";
  // Removing the mark here means any later line comes only from the operation.
  fs::remove(FMark);

  const auto names = ListOf({"libgtk-3-bin"});
  TRecorder r;
  Start(GetParam(), names, r);
  ASSERT_TRUE(PumpUntil([&] { return !r.Ends.empty() && Platform::Application.LiveWorkerThreads() == 0; }))
      << "the run did not end";
  ASSERT_EQ(r.Ends.size(), 1u);
  // The operation must succeed, and the end's message is shown if it did not.
  EXPECT_TRUE(std::get<1>(r.Ends[0])) << std::get<2>(r.Ends[0]);
  EXPECT_FALSE(StandInCalls().empty());
  // An empty mark means the planted sh never ran, as root or as anyone else.
  EXPECT_EQ(ReadLines(FMark), TList{}) << "the user's sh ran (uid per line)";
}

INSTANTIATE_TEST_SUITE_P(Operations, IsolatedPackagesUserPath,
                         testing::Values(TOp::Install, TOp::UpdateSingleStep, TOp::UpdateStepwise,
                                         TOp::UpdateAndInstall),
                         [](const auto& info) { return std::string(OpName(info.param)); });

// ---- package names --------------------------------------------------------------

// A package name lands in a shell that runs as root. Only the characters of
// Debian's package names (RPM's on the yum family) may get there; a name
// with anything else is refused before anything runs, so what it hides
// never runs and the package manager is not even called. "@" in a name
// stands for the path of a marker file that such a hidden command leaves.
struct TNameCase {
  const char* Name;
  const char* OsRelease;
  TOp Op;
  TList Packages;
  int Bad;  // index of the name that is refused; -1: every name is good
};
void PrintTo(const TNameCase& c, std::ostream* os) { *os << c.Name; }

// The cases show the apt rule: at least two characters of lower-case letters, digits, '.', '+' and
// '-', starting with a letter or digit, plus at most one lower-case ":arch" suffix. The yum family
// also allows capitals and '_' but no suffix.
const TNameCase cNameCases[] = {
    // Good names run, one "install -y" each.
    {"AptPlain", cUbuntu, TOp::Install, {"libgtk-3-bin"}, -1},
    {"AptArchitecture", cUbuntu, TOp::Install, {"libc6:amd64"}, -1},
    {"AptDotInName", cUbuntu, TOp::Install, {"libgstreamer1.0-0"}, -1},
    {"AptPlusInName", cUbuntu, TOp::Install, {"libstdc++6"}, -1},
    {"AptTwoCharacters", cUbuntu, TOp::Install, {"ed"}, -1},
    {"AptLeadingDigit", cUbuntu, TOp::Install, {"0ad"}, -1},
    {"AptSeveral", cUbuntu, TOp::UpdateAndInstall, {"g++", "lib32z1:i386", "libgstreamer1.0-0"}, -1},
    {"YumCapitalsAndUnderscore", cCentOS, TOp::UpdateAndInstall, {"mesa-libGLU", "libXScrnSaver", "lib_legacy"}, -1},
    // Refused names.
    {"Empty", cUbuntu, TOp::Install, {""}, 0},
    {"OneCharacter", cUbuntu, TOp::Install, {"a"}, 0},
    {"CapitalsOnApt", cUbuntu, TOp::Install, {"mesa-libGLU"}, 0},
    {"UnderscoreOnApt", cUbuntu, TOp::Install, {"lib_legacy"}, 0},
    {"Blank", cUbuntu, TOp::Install, {"libgtk-3-bin touch"}, 0},
    {"TrailingBlank", cUbuntu, TOp::Install, {"libgtk-3-bin "}, 0},
    {"LeadingTab", cUbuntu, TOp::Install, {"\tlibgtk-3-bin"}, 0},
    {"Semicolon", cUbuntu, TOp::Install, {"foo;touch @"}, 0},
    {"FailureTurnedIntoSuccess", cUbuntu, TOp::Install, {"x;true"}, 0},
    {"CommandSubstitution", cUbuntu, TOp::Install, {"$(touch @)"}, 0},
    {"Backquotes", cUbuntu, TOp::Install, {"`touch @`"}, 0},
    {"DoubleQuote", cUbuntu, TOp::Install, {"x\";touch @;\""}, 0},
    {"SingleQuote", cUbuntu, TOp::Install, {"x';touch @;'"}, 0},
    {"AndAnd", cUbuntu, TOp::Install, {"foo&&touch @"}, 0},
    {"Newline", cUbuntu, TOp::Install, {"foo\ntouch @"}, 0},
    {"Path", cUbuntu, TOp::Install, {"../x"}, 0},
    {"LeadingDash", cUbuntu, TOp::Install, {"--allow-downgrades"}, 0},
    {"EmptyArchitecture", cUbuntu, TOp::Install, {"libc6:"}, 0},
    {"CapitalArchitecture", cUbuntu, TOp::Install, {"libc6:AMD64"}, 0},
    {"TwoArchitectures", cUbuntu, TOp::Install, {"libc6:amd64:i386"}, 0},
    {"ArchitectureAlone", cUbuntu, TOp::Install, {":amd64"}, 0},
    {"ArchitectureOnYum", cCentOS, TOp::Install, {"libc6:amd64"}, 0},
    {"SemicolonOnYum", cRHEL, TOp::Install, {"gtk3;touch @"}, 0},
    {"OneCharacterOnYum", cRHEL, TOp::Install, {"a"}, 0},
    // One bad name in a list stops the whole chain, the update too.
    {"BadNameInList", cUbuntu, TOp::UpdateAndInstall, {"libgtk-3-bin", "foo;touch @", "libc6"}, 1},
    {"BadNameInListOnYum", cCentOS, TOp::UpdateAndInstall, {"gtk3", "$(touch @)"}, 1},
};

class IsolatedPackageNames : public TIsolatedSuite<TNameCase> {};

TEST_P(IsolatedPackageNames, OnlyPackageNameCharactersReachTheShell) {
  const TNameCase& c = GetParam();
  PrepareCase(c.OsRelease, "");
  // The marker lives in the run's folder, where a hidden command would create it.
  const std::string marker = WorkDir() + "/marker";
  TList packages;
  for (std::string name : c.Packages) {
    // Only the first '@' of a name is replaced.
    if (auto at = name.find('@'); at != std::string::npos) name.replace(at, 1, marker);
    packages.push_back(name);
  }
  const auto names = ListOf(packages);
  // The subject is built the same way the package manager builds it, so the end can be compared
  // whole.
  const std::string subject =
      c.Op == TOp::Install ? packages[0] : "package manager update and packages installed: " + names.CommaText();

  TRecorder r;
  Start(c.Op, names, r);
  ASSERT_TRUE(PumpUntil([&] { return !r.Ends.empty() && Platform::Application.LiveWorkerThreads() == 0; }))
      << "the run did not end";
  ASSERT_EQ(r.Ends.size(), 1u);

  if (c.Bad < 0) {
    EXPECT_EQ(r.Ends[0], (TEnd{subject, true, ""}));
    TList expectedCalls;
    if (c.Op == TOp::UpdateAndInstall) {
      const std::string I = TOmbrixPackageManager::GetLinuxInstallerCommand();
      // apt-get's update takes no -y, while yum's does.
      expectedCalls = {"0|noninteractive|/dev/null|" + I + (I == "apt-get" ? " update" : " update -y"),
                       "0|noninteractive|/dev/null|" + I + " upgrade -y",
                       "0|noninteractive|/dev/null|" + I + " dist-upgrade -y"};
    }
    // Each good name is installed by a call of its own, after the update calls if there are any.
    for (const auto& name : packages)
      expectedCalls.push_back("0|noninteractive|/dev/null|" + TOmbrixPackageManager::GetLinuxInstallerCommand() +
                              " install -y " + name);
    EXPECT_EQ(StandInCalls(), expectedCalls);
    return;
  }

  const std::string& bad = packages[static_cast<std::size_t>(c.Bad)];
  const auto& [endSubject, success, message] = r.Ends[0];
  EXPECT_EQ(endSubject, subject);
  EXPECT_FALSE(success);
  // rfind at position 0 tests that the message starts with the prefix. The reason given after it
  // is not pinned.
  EXPECT_EQ(message.rfind("Invalid package name \"" + bad + "\": ", 0), 0u) << message;
  // An empty log proves that no command line was even echoed.
  EXPECT_TRUE(r.Log.empty()) << "nothing was echoed, so nothing was started";
  EXPECT_EQ(StandInCalls(), TList{}) << "the package manager was called";
  EXPECT_FALSE(fs::exists(marker)) << "a command hidden in a name ran as root";

  // A callback that raises on the refusal is told once more, as on any run.
  std::vector<TEnd> ends;
  Start(c.Op, names,
        [&](const std::string& Subject, bool Success, const std::string& Message) {
          ends.emplace_back(Subject, Success, Message);
          // An int carries no message, so the second report must bring the fixed "Unknown
          // failure".
          throw 7;
        },
        {});
  // Only threads are waited for here, because the two ends are counted below.
  ASSERT_TRUE(PumpUntil([&] { return Platform::Application.LiveWorkerThreads() == 0; }));
  // Two reports: the refusal, then the one after the raise.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1], (TEnd{subject, false, "Unknown failure"}));
  EXPECT_EQ(StandInCalls(), TList{});
  EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Names, IsolatedPackageNames, testing::ValuesIn(cNameCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- installed-package listing ---------------------------------------------

struct TListingCase {
  const char* Name;
  const char* OsRelease;
  TList DpkgInfoFiles;
  const char* RpmOutput;
  TList Expected;
  const char* Failure;
};
void PrintTo(const TListingCase& c, std::ostream* os) { *os << c.Name; }

// Only .list files count, and the name is the file name without ".list". A ":amd64" suffix is
// dropped only in lower case, so ":amd64.list" gives an empty name. The expected list comes in
// sorted order. rpm lines are trimmed of blanks and tabs, and a trailing ":amd64" is dropped while
// ":i686" stays.
const TListingCase cListingCases[] = {
    {"AptArchitectureRule", cUbuntu,
     {"adduser.list", "libgtk-3-bin:amd64.list", "libc6:i386.list", "zlib1g:AMD64.list", ":amd64.list",
      "bash.md5sums", "libgtk-3-bin:amd64.md5sums"},
     "", {"", "adduser", "libc6:i386", "libgtk-3-bin", "zlib1g:AMD64"}, nullptr},
    {"AptNothingListed", cUbuntu, {}, "", {}, nullptr},
    {"YumListing", cCentOS, {}, "bash-5.2.15-2.fc38.x86_64\n  gtk3-3.24.38-2.fc38.x86_64 \t\nodd:amd64\nodd:i686\n",
     {"bash-5.2.15-2.fc38.x86_64", "gtk3-3.24.38-2.fc38.x86_64", "odd", "odd:i686"}, nullptr},
    {"NeitherFamily", cArch, {"adduser.list"}, "", {}, "Linux Distribution \"Unknown\" not supported"},
};

class IsolatedPackagesListing : public TIsolatedSuite<TListingCase> {
protected:
  void SetUp() override {
    TIsolatedSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The folder holds the scripted rpm, put first so it is found before any other.
    PutFirstOnPath(WorkDir() + "/bin");  // the scripted rpm
  }
};

TEST_P(IsolatedPackagesListing, NamesAsListed) {
  const TListingCase& c = GetParam();
  PrepareCase(c.OsRelease, "");
  // Empties the dpkg info folder, the run's own copy, so only this case's files are listed.
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) fs::remove(entry.path());
  for (const auto& name : c.DpkgInfoFiles) WriteFile("/var/lib/dpkg/info/" + name, "/.\n");
  // The scripted rpm prints this file's content.
  WriteFile(WorkDir() + "/rpm-qa", c.RpmOutput);

  if (c.Failure) {
    try {
      TOmbrixPackageManager::GetInstalledPackages();
      ADD_FAILURE() << "no exception";
    } catch (const EOmbrixPackageManager& e) {
      EXPECT_EQ(e.Message(), c.Failure);
    }
    return;
  }
  EXPECT_EQ(Lines(*TOmbrixPackageManager::GetInstalledPackages()), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Listings, IsolatedPackagesListing, testing::ValuesIn(cListingCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

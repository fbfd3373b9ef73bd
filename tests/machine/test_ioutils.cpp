// User folders from fixture home folders, file modes and owner on real
// files, and desktop trust marks through gio.
#include "Ombrix.CmdLine.h"
#include "Ombrix.IOUtils.h"
#include "Ombrix.SystemInfo.h"
#include "machine_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace MachineTest;
namespace fs = std::filesystem;

namespace {

// ---- user folders -----------------------------------------------------------

using TGetter = std::string (*)();

// Puts the process into a known state for folder lookups and restores it.
class TFolderState {
public:
  // Saves HOME, the root flag and the user name, then forces a non-root lookup. It also clears the
  // encoding.
  TFolderState() {
    const char* home = std::getenv("HOME");
    if (home) FHome = home;
    FRoot = TOmbrixSystemInfo::FRunWithRootRights;
    FUser = TOmbrixSystemInfo::FUserName;
    TOmbrixSystemInfo::FRunWithRootRights = false;
    TOmbrixSystemInfo::FEncoding = nullptr;
    // Dropping the path cache here makes the first lookup of each test read user-dirs.dirs afresh.
    // The cache tests below depend on that.
    TOmbrixPath::Finalize();
  }
  ~TFolderState() {
    // The cache is dropped before HOME is restored, so nothing read from this test's fixture home
    // reaches the next test.
    TOmbrixPath::Finalize();
    if (FHome) ::setenv("HOME", FHome->c_str(), 1);
    else ::unsetenv("HOME");
    TOmbrixSystemInfo::FRunWithRootRights = FRoot;
    TOmbrixSystemInfo::FUserName = FUser;
  }

private:
  // The optional tells an unset HOME apart from an empty one, so the destructor can unset HOME
  // again rather than set it to "".
  std::optional<std::string> FHome;
  bool FRoot;
  std::string FUser;
};

void WriteUserDirs(const std::string& Home, const std::string& Content) {
  fs::create_directories(Home + "/.config");
  WriteFile(Home + "/.config/user-dirs.dirs", Content);
}

// "~" in an expectation stands for the home folder of the case.
std::string Expand(const std::string& Pattern, const std::string& Home) {
  std::string r = Pattern;
  // Only the first '~' is replaced, which is enough because each expectation holds at most one. An
  // empty expectation stays empty.
  if (auto at = r.find('~'); at != std::string::npos) r.replace(at, 1, Home);
  return r;
}

struct TDirsCase {
  const char* Name;
  std::optional<std::string> File;  // content of .config/user-dirs.dirs; none: no file
  const char* Expected;             // answer of GetDesktopPath
};
void PrintTo(const TDirsCase& c, std::ostream* os) { *os << c.Name; }

// The cases pin down the parser. The key matches in any case and the first matching line wins. A
// blank around '=' or before the key hides the line. Only the first "$HOME" is replaced, and only
// when spelled exactly so. A doubled double quote becomes one, a lone one is dropped, and single
// quotes stay. CR line ends and comment lines do no harm. Nothing after '=' gives the default, but
// an empty quoted value gives an empty path.
const TDirsCase cDirsCases[] = {
    {"UsualLine", "XDG_DESKTOP_DIR=\"$HOME/Desktop-usual\"\n", "~/Desktop-usual"},
    {"NoFile", std::nullopt, "~/Desktop"},
    {"NoLineForKey", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "~/Desktop"},
    {"NothingAfterEquals", "XDG_DESKTOP_DIR=\n", "~/Desktop"},
    {"TwoQuotesOnly", "XDG_DESKTOP_DIR=\"\"\n", ""},
    {"KeyInLowerCase", "xdg_desktop_dir=\"$HOME/Bureau\"\n", "~/Bureau"},
    {"FirstOfTwoLinesWins", "XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", "~/First"},
    {"BlanksAroundEquals", "XDG_DESKTOP_DIR = \"$HOME/Spaced\"\n", "~/Desktop"},
    {"LeadingBlank", " XDG_DESKTOP_DIR=\"$HOME/Indented\"\n", "~/Desktop"},
    {"AbsoluteValue", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
    {"OnlyFirstHomeReplaced", "XDG_DESKTOP_DIR=\"$HOME/a$HOME\"\n", "~/a$HOME"},
    {"HomeInsideValue", "XDG_DESKTOP_DIR=\"/mnt$HOME/x\"\n", "/mnt~/x"},
    {"HomeIsCaseSensitive", "XDG_DESKTOP_DIR=\"$home/x\"\n", "$home/x"},
    {"UnquotedValue", "XDG_DESKTOP_DIR=$HOME/Plain\n", "~/Plain"},
    {"DoubledQuoteInside", "XDG_DESKTOP_DIR=\"$HOME/a\"\"b\"\n", "~/a\"b"},
    {"LoneQuoteDropped", "XDG_DESKTOP_DIR=\"$HOME/a\"b\"\n", "~/ab"},
    {"SingleQuotesStay", "XDG_DESKTOP_DIR='$HOME/q'\n", "'~/q'"},
    {"CommentAndCrLf", "# written by xdg-user-dirs-update\r\nXDG_DESKTOP_DIR=\"$HOME/Crlf\"\r\n", "~/Crlf"},
};

// FState is declared first, so it is constructed before FHome and destroyed after the fixture home
// has been removed.
class UserFolders : public testing::TestWithParam<TDirsCase> {
protected:
  TFolderState FState;
  TTempDir FHome;
};

TEST_P(UserFolders, DesktopLookup) {
  const TDirsCase& c = GetParam();
  ::setenv("HOME", FHome.Path().c_str(), 1);
  // With no content, the home has no .config folder at all.
  if (c.File) WriteUserDirs(FHome.Path(), *c.File);
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), Expand(c.Expected, FHome.Path()));
}

// The generator names each instance after its case, so a failure reads as, for example,
// Lines/UserFolders.DesktopLookup/TwoQuotesOnly.
INSTANTIATE_TEST_SUITE_P(Lines, UserFolders, testing::ValuesIn(cDirsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TGetterCase {
  const char* Name;
  TGetter Get;
  const char* Key;
  const char* Default;
};

// Each getter comes with its key and default name. Movies reads the videos key and falls back to
// "Videos", not "Movies".
const TGetterCase cGetters[] = {
    {"Desktop", &TOmbrixPath::GetDesktopPath, "XDG_DESKTOP_DIR", "Desktop"},
    {"Downloads", &TOmbrixPath::GetDownloadsPath, "XDG_DOWNLOAD_DIR", "Downloads"},
    {"Public", &TOmbrixPath::GetPublicPath, "XDG_PUBLICSHARE_DIR", "Public"},
    {"Documents", &TOmbrixPath::GetDocumentsPath, "XDG_DOCUMENTS_DIR", "Documents"},
    {"Music", &TOmbrixPath::GetMusicPath, "XDG_MUSIC_DIR", "Music"},
    {"Pictures", &TOmbrixPath::GetPicturesPath, "XDG_PICTURES_DIR", "Pictures"},
    {"Movies", &TOmbrixPath::GetMoviesPath, "XDG_VIDEOS_DIR", "Videos"},
};

TEST(UserFolderGetters, EachAnswersItsOwnFolder) {
  TFolderState state;
  TTempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  std::string file;
  // Every key points to a folder of its own, so a getter that read another key's line would answer
  // the wrong "from-" name.
  for (const auto& g : cGetters) file += std::string(g.Key) + "=\"$HOME/from-" + g.Key + "\"\n";
  WriteUserDirs(home.Path(), file);
  for (const auto& g : cGetters) EXPECT_EQ(g.Get(), home.Path() + "/from-" + g.Key) << g.Name;
}

TEST(UserFolderGetters, EachFallsBackToItsOwnDefault) {
  TFolderState state;
  TTempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  // Without user-dirs.dirs, each getter answers HOME, a slash and its own default.
  for (const auto& g : cGetters) EXPECT_EQ(g.Get(), home.Path() + "/" + g.Default) << g.Name;
}

TEST(UserFolderHome, TrailingSlashIsNotDoubled) {
  TFolderState state;
  TTempDir home;
  ::setenv("HOME", (home.Path() + "/").c_str(), 1);
  // HOME ends in a slash, yet only a single slash may come before Music.
  EXPECT_EQ(TOmbrixPath::GetMusicPath(), home.Path() + "/Music");
}

TEST(UserFolderHome, UnsetHomeGivesTheBareDefault) {
  TFolderState state;
  ::unsetenv("HOME");
  // With HOME unset, the default comes back bare, with no folder in front.
  EXPECT_EQ(TOmbrixPath::GetPicturesPath(), "Pictures");
}

TEST(UserFolderHome, RootLooksUnderHomeOfTheInvokingUser) {
  TFolderState state;
  TTempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  // This file lies in HOME and must be ignored once the process counts as root.
  WriteUserDirs(home.Path(), "XDG_DESKTOP_DIR=\"$HOME/not-for-root\"\n");
  TOmbrixSystemInfo::FRunWithRootRights = true;
  TOmbrixSystemInfo::FUserName = "?";
  // As root, the path is built under "/home/" plus FUserName rather than HOME. "?" has no
  // user-dirs.dirs there, so the default Desktop results.
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), "/home/?/Desktop");
}

TEST(UserFolderCache, FileIsReadAtMostOnce) {
  TFolderState state;
  TTempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);

  // Missing at the first lookup: never seen afterwards.
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), home.Path() + "/Desktop");
  // This write comes after the first lookup has already cached "no file".
  WriteUserDirs(home.Path(), "XDG_DESKTOP_DIR=\"$HOME/Later\"\n");
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), home.Path() + "/Desktop");

  // Present at the first lookup: a later change is not seen.
  TOmbrixPath::Finalize();
  // Finalize forced a fresh read, so the file written above is now seen.
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), home.Path() + "/Later");
  WriteUserDirs(home.Path(), "XDG_DESKTOP_DIR=\"$HOME/Changed\"\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), home.Path() + "/Later");
  // The cached content has no music line, so the newly written Tunes line stays unseen and the
  // default applies.
  EXPECT_EQ(TOmbrixPath::GetMusicPath(), home.Path() + "/Music");

  // Another HOME changes the fallback and "$HOME", not the cached lines.
  TTempDir other;
  ::setenv("HOME", other.Path().c_str(), 1);
  // What is cached is the raw "$HOME/Later". "$HOME" is replaced at lookup time, so the new HOME
  // takes effect.
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), other.Path() + "/Later");
}

// Root finds the file in /home/<invoking user>, whatever HOME says; /home is
// an empty tmpfs in this run.
TEST(IsolatedRootHome, RootReadsTheInvokingUsersFile) {
  // Runs only in the root-home mode of isolated-run.sh, where /home is private to the run.
  if (!InIsolatedRun("root-home")) GTEST_SKIP() << "needs the private /home of isolated-run.sh";
  TFolderState state;
  // The invoking user's home is written under that private /home, not the machine's.
  WriteUserDirs("/home/kvfolders", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  ::setenv("HOME", "/root", 1);
  TOmbrixSystemInfo::FRunWithRootRights = true;
  TOmbrixSystemInfo::FUserName = "kvfolders";
  // "$HOME" in the file stands for the invoking user's home, not for /root.
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), "/home/kvfolders/Schreibtisch");
  // The file has no music line, so the default is used, again under the invoking user's home.
  EXPECT_EQ(TOmbrixPath::GetMusicPath(), "/home/kvfolders/Music");
}

// Only an ordinary user meets a file it may not read.
TEST(IsolatedAsUser, UnreadableFileFailsOnceThenFallsBack) {
  if (!InIsolatedRun("as-user")) GTEST_SKIP() << "needs to run as the test user";
  ASSERT_NE(::geteuid(), 0u);
  TFolderState state;
  // The fixture home is made under the test user's real HOME before HOME is pointed at it.
  TTempDir home(std::getenv("HOME"));
  ::setenv("HOME", home.Path().c_str(), 1);
  WriteUserDirs(home.Path(), "XDG_DESKTOP_DIR=\"$HOME/Hidden\"\n");
  const std::string file = home.Path() + "/.config/user-dirs.dirs";
  // Mode 0 makes the file unreadable to a non-root user. Root could still read it, which is why
  // the effective uid is checked above.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  try {
    // The first lookup must raise EInOutError, with the unreadable file's path in its message.
    TOmbrixPath::GetDesktopPath();
    ADD_FAILURE() << "no exception";
  } catch (const Platform::EInOutError& e) {
    EXPECT_NE(e.Message().find(file), std::string::npos) << e.Message();
  }
  // The second lookup must answer the default without raising, so the failed read is not retried.
  EXPECT_EQ(TOmbrixPath::GetDesktopPath(), home.Path() + "/Desktop");
}

// ---- file modes and owner ---------------------------------------------------

using TPerm = TOmbrixFile::TPermission;
using TPerms = TOmbrixFile::TPermissions;
// Grants read, write and execute, for use as any one of the three sets.
const TPerms cRWX{TPerm::Read, TPerm::Write, TPerm::Execute};

mode_t ModeOf(const std::string& Path) {
  struct stat st {};
  // -1 cast to mode_t marks a failed stat. It can never equal a masked mode, which is at most
  // 07777.
  if (::stat(Path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  // 07777 keeps the permission bits plus set-user-ID, set-group-ID and sticky, and drops the
  // file-type bits.
  return st.st_mode & 07777;
}

struct TModeCase {
  const char* Name;
  mode_t Before;
  std::function<bool(const std::string&)> Apply;
  mode_t After;
};
void PrintTo(const TModeCase& c, std::ostream* os) { *os << c.Name; }

// MakeFileExecutable ends at exactly 0775 whatever the mode before, so even 04755 loses its
// set-user-ID bit. SetFilePermissions replaces the whole 07777 part from three sets: owner, group
// and others. For example, {Read}, {Write}, {Execute} gives 0400 + 020 + 01 = 0421. The special
// bits are cleared, as 03666 turning into 0740 shows.
const TModeCase cModeCases[] = {
    {"ExecutableFrom0644", 0644, &TOmbrixFile::MakeFileExecutable, 0775},
    {"ExecutableFromSetUid4755", 04755, &TOmbrixFile::MakeFileExecutable, 0775},
    {"ExecutableFromNothing", 0, &TOmbrixFile::MakeFileExecutable, 0775},
    {"ThreeEmptySets", 0777, [](const std::string& p) { return TOmbrixFile::SetFilePermissions(p, {}, {}, {}); }, 0},
    {"OneBitPerSet", 0600,
     [](const std::string& p) {
       return TOmbrixFile::SetFilePermissions(p, {TPerm::Read}, {TPerm::Write}, {TPerm::Execute});
     },
     0421},
    {"AllSetsFull", 0, [](const std::string& p) { return TOmbrixFile::SetFilePermissions(p, cRWX, cRWX, cRWX); }, 0777},
    {"StickyAndSetGidCleared", 03666,
     [](const std::string& p) { return TOmbrixFile::SetFilePermissions(p, cRWX, {TPerm::Read}, {}); }, 0740},
};

class FileModes : public testing::TestWithParam<TModeCase> {
protected:
  TTempDir FDir;
};

TEST_P(FileModes, ReplaceTheWholePermissionPart) {
  const std::string file = FDir / "program";
  WriteFile(file, "#!/bin/sh\n");
  // chmod sets Before exactly, special bits included, so the case starts from a known mode.
  ASSERT_EQ(::chmod(file.c_str(), GetParam().Before), 0);
  // Apply answers true when the new mode was set.
  EXPECT_TRUE(GetParam().Apply(file));
  EXPECT_EQ(ModeOf(file), GetParam().After);
}

INSTANTIATE_TEST_SUITE_P(Sets, FileModes, testing::ValuesIn(cModeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FileModeTargets, OnlyExistingFilesCount) {
  TTempDir dir;
  const std::string file = dir / "file", folder = dir / "folder";
  WriteFile(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  fs::create_symlink(file, dir / "to-file");
  fs::create_symlink(folder, dir / "to-folder");
  // The link's target is never created, so this link dangles.
  fs::create_symlink(dir / "gone", dir / "dangling");

  struct {
    const char* Path;
    bool Answer;
  } const cases[] = {{"folder", false}, {"missing", false}, {"dangling", false}, {"to-folder", false}, {"to-file", true}};
  for (const auto& c : cases) EXPECT_EQ(TOmbrixFile::MakeFileExecutable(dir / c.Path), c.Answer) << c.Path;
  // The folder's mode stays at 0700 even though a link to it was passed as well.
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0775u) << "the link's target takes the mode";
}

// The installer's elevated copy leaves the programs root's, already 0775;
// the desktop user may not chmod them, and need not when the mode is right.
TEST(IsolatedAsUser, RootsFileAlreadyExecutableNeedsNoChange) {
  if (!InIsolatedRun("as-user")) GTEST_SKIP() << "needs to run as the test user beside files of root's";
  ASSERT_NE(::geteuid(), 0u);
  // isolated-run.sh prepares this folder, with files owned by root.
  const std::string dir = WorkDir() + "/root-owned";
  struct {
    const char* Name;
    bool Answer;
    mode_t After;
  } const cases[] = {
      {"mode-0775", true, 0775},
      {"link-to-0775", true, 0775},
      {"mode-0644", false, 0644},
      {"mode-04775", false, 04775},  // the set-user-ID bit makes it differ
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir + "/" + c.Name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // This check fails the case if the fixture is not root's, because then the user could chmod
    // and the case would prove nothing.
    ASSERT_EQ(st.st_uid, 0u) << "the fixture is root's";
    EXPECT_EQ(TOmbrixFile::MakeFileExecutable(file), c.Answer);
    EXPECT_EQ(ModeOf(file), c.After);
  }
}

struct TOwnerCase {
  const char* Name;
  const char* UserName;
  bool CreateFile;
  bool Answer;
};
void PrintTo(const TOwnerCase& c, std::ostream* os) { *os << c.Name; }

// "kvtest" is the harness's user. An unknown name fails, and so does a file that does not exist.
const TOwnerCase cOwnerCases[] = {
    {"ToTheTestUser", "kvtest", true, true},
    {"UnknownUser", "kv-no-such-user", true, false},
    {"MissingFile", "kvtest", false, false},
};

class OwnerShip : public testing::TestWithParam<TOwnerCase> {};

TEST_P(OwnerShip, HandsTheFileToTheNamedUser) {
  // Only root can hand a file to another user.
  ASSERT_EQ(::geteuid(), 0u) << "changing an owner needs root";
  const TOwnerCase& c = GetParam();
  passwd* kvtest = ::getpwnam("kvtest");
  ASSERT_NE(kvtest, nullptr) << "the test user is made by the harness";
  const uid_t uid = kvtest->pw_uid;
  const gid_t gid = kvtest->pw_gid;

  TTempDir dir;
  const std::string file = dir / "desktop-entry";
  if (c.CreateFile) WriteFile(file, "x");
  const std::string saved = TOmbrixSystemInfo::FUserName;
  // SetOwnerShip takes its target user from FUserName, so the name is swapped in only around the
  // call.
  TOmbrixSystemInfo::FUserName = c.UserName;
  EXPECT_EQ(TOmbrixFile::SetOwnerShip(file), c.Answer);
  // The name is restored before any ASSERT below can end the test early.
  TOmbrixSystemInfo::FUserName = saved;

  // With no file there is nothing to stat.
  if (!c.CreateFile) return;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Root created the file, so a failed hand-over leaves uid and gid 0.
  EXPECT_EQ(st.st_uid, c.Answer ? uid : 0u);
  EXPECT_EQ(st.st_gid, c.Answer ? gid : 0u);
}

INSTANTIATE_TEST_SUITE_P(Users, OwnerShip, testing::ValuesIn(cOwnerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- trust marks ------------------------------------------------------------

// gio runs are counted through a wrapper that isolated-run.sh (real gio)
// or the test below (scripted gio) puts first in PATH.
class TGioRuns {
public:
  // Empties the log and exports its path in KV_GIO_LOG. The gio wrapper appends one line per run
  // to that file.
  explicit TGioRuns(const std::string& Log) : FLog(Log) {
    WriteFile(FLog, "");
    ::setenv("KV_GIO_LOG", FLog.c_str(), 1);
  }
  ~TGioRuns() { ::unsetenv("KV_GIO_LOG"); }
  std::vector<std::string> Verbs() const {
    std::vector<std::string> r;
    // The verb is the text before the first blank. A line without a blank is kept whole, since
    // npos takes the rest.
    for (const auto& line : ReadLines(FLog)) r.push_back(line.substr(0, line.find(' ')));
    // Each call empties the log after reading it, so the next call sees only the runs made since
    // this one.
    WriteFile(FLog, "");
    return r;
  }

private:
  std::string FLog;
};

using TVerbs = std::vector<std::string>;

// Names that the shell must not read as anything but a name.
const char* const cTrustNames[] = {"plain", "with blank", "$(touch marker)", "`touch marker`", "quote\"and\\back"};

TEST(IsolatedAsUser, MarkFileTrustedWithRealGio) {
  if (!InIsolatedRun("as-user")) GTEST_SKIP() << "needs a D-Bus session with gvfs";
  // The same process settings as the scripted cases below.
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  TOmbrixSystemInfo::FRunWithRootRights = false;
  TTempDir dir(std::getenv("HOME"));
  // The shell starts in the folder of the files, where a command hidden in
  // a name would leave its marker.
  const std::string cwd = fs::current_path();
  // A command hidden in a name would run in this folder and leave its marker here.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  struct TBack {
    std::string Dir;
    // TBack goes back to the previous folder however the test ends, including a fatal ASSERT
    // inside the loop.
    ~TBack() { [[maybe_unused]] int r = ::chdir(Dir.c_str()); }
  } back{cwd};
  TGioRuns runs(dir / "gio-runs");

  for (const char* name : cTrustNames) {
    SCOPED_TRACE(name);
    const std::string file = dir / name;
    WriteFile(file, "#!/bin/sh\n");

    EXPECT_TRUE(TOmbrixFile::MarkFileTrusted(file));
    // An unmarked file takes three gio runs: read the mark, set it, then read it again to confirm.
    EXPECT_EQ(runs.Verbs(), (TVerbs{"info", "set", "info"}));

    EXPECT_TRUE(TOmbrixFile::MarkFileTrusted(file));
    // A file that is already marked takes only the first read.
    EXPECT_EQ(runs.Verbs(), (TVerbs{"info"}));

    auto info = TOmbrixFile::GetGIOInfo(file);
    // IndexOf answers -1 when no line of the info matches.
    EXPECT_NE(info->IndexOf("metadata::trusted: true"), -1);
    // Drops the GetGIOInfo run from the log, so the next name starts from an empty record.
    runs.Verbs();
  }
  // The folder of the files and HOME are the two places where a name run as a command would have
  // left a marker.
  EXPECT_FALSE(fs::exists(dir / "marker"));
  EXPECT_FALSE(fs::exists(std::string(std::getenv("HOME")) + "/marker"));
}

TEST(IsolatedAsUser, MissingFileIsNotMarked) {
  if (!InIsolatedRun("as-user")) GTEST_SKIP() << "needs a D-Bus session with gvfs";
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  TOmbrixSystemInfo::FRunWithRootRights = false;
  TTempDir dir(std::getenv("HOME"));
  TGioRuns runs(dir / "gio-runs");
  const std::string missing = dir / "no such file";

  EXPECT_FALSE(TOmbrixFile::MarkFileTrusted(missing));
  // A missing file still goes through read, set and read again. Only the answer is false.
  EXPECT_EQ(runs.Verbs(), (TVerbs{"info", "set", "info"}));

  auto info = TOmbrixFile::GetGIOInfo(missing);
  // gio's error message is the only line, and it names the missing path.
  ASSERT_EQ(info->Count(), 1) << info->CommaText();
  EXPECT_NE((*info)[0].find("No such file or directory"), std::string::npos) << (*info)[0];
  EXPECT_NE((*info)[0].find(missing), std::string::npos) << (*info)[0];
}

// How the answer of gio is read, with a scripted gio that prints the
// attribute lines of the case and accepts every set.
struct TMarkCase {
  const char* Name;
  const char* InfoOutput;
  bool Answer;
  TVerbs Runs;
};
void PrintTo(const TMarkCase& c, std::ostream* os) { *os << c.Name; }

// Capitals in the name and the value still count. Text after "true", or any other value, means the
// file is unmarked, which leads to a set and a second read.
const TMarkCase cMarkCases[] = {
    {"MarkedLowerCase", "uri: file:///x\n  metadata::trusted: true\n", true, {"info"}},
    {"MarkedCapitals", "attributes:\n  METADATA::TRUSTED: TRUE\n", true, {"info"}},
    {"TrailingText", "  metadata::trusted: true yes\n", false, {"info", "set", "info"}},
    {"MarkedFalse", "  metadata::trusted: false\n", false, {"info", "set", "info"}},
    {"NoAttribute", "  standard::size: 3\n", false, {"info", "set", "info"}},
};

class TrustMarkReading : public testing::TestWithParam<TMarkCase> {
protected:
  void SetUp() override {
    TOmbrixSystemInfo::FEncodingStr = "UTF-8";
    TOmbrixSystemInfo::FRunWithRootRights = false;
    WriteFile(FDir / "info", GetParam().InfoOutput);
    // The scripted gio logs its arguments the same way the wrapper does and prints the case's
    // lines for every info. It succeeds for every set, so the second read shows the same lines as
    // the first.
    WriteFile(FDir / "gio",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$KV_GIO_LOG\"\n"
              "[ \"$1\" = info ] && cat \"" + (FDir / "info") + "\"\nexit 0\n");
    // Without the execute bit, the PATH lookup would skip the scripted gio.
    ASSERT_EQ(::chmod((FDir / "gio").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    FPath = path ? path : "";
    ::setenv("PATH", (FDir.Path() + ":" + FPath).c_str(), 1);
  }
  // Restores the PATH that SetUp saved before the fixture folder is removed.
  void TearDown() override { ::setenv("PATH", FPath.c_str(), 1); }
  TTempDir FDir;
  std::string FPath;
};

TEST_P(TrustMarkReading, OnlyTheWholeLineCounts) {
  TGioRuns runs(FDir / "runs");
  // entry.desktop never exists. The scripted gio ignores its arguments, so only the printed lines
  // decide the answer.
  EXPECT_EQ(TOmbrixFile::MarkFileTrusted(FDir / "entry.desktop"), GetParam().Answer);
  EXPECT_EQ(runs.Verbs(), GetParam().Runs);
}

INSTANTIATE_TEST_SUITE_P(ScriptedGio, TrustMarkReading, testing::ValuesIn(cMarkCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

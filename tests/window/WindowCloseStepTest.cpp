// The Close step and the log file with the real pkexec. These run only
// inside a private mount namespace whose "/usr/local/share/paserver37" is a
// folder of the test's own (see CMakeLists.txt: kvgui.py run --share), one
// case per process, since closing ends the application for good.
#include "WindowTestSupport.h"

#include "Application.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace WindowTest;
using SI = TOmbrixSystemInfo;
using TLines = std::vector<std::string>;

namespace {

const std::string cShare = "/usr/local/share/paserver37";
const std::string cScript = cShare + "/update-desktop.sh";
const std::string cLogs = cShare + "/logs";
const std::string cEcho = ">BF pkexec \"/usr/local/share/paserver37/update-desktop.sh\" 2>&1";

class CloseStep : public WindowFixture {
protected:
  void SetUp() override {
    WindowFixture::SetUp();
    struct stat st{};
    // Only ever inside the namespace that put an empty folder of ours there.
    // (An empty "logs" of root's may be there: kvgui.py's user-rootlogs.)
    if (::stat(cShare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access((cShare + "/.").c_str(), R_OK) != 0 ||
        (Listing(cShare) != TLines{} && (Listing(cShare) != TLines{"logs"} || Listing(cLogs) != TLines{})))
      GTEST_SKIP() << cShare << " is not an empty test folder: run through kvgui.py run --share";
    SI::FRunWithRootRights = ::geteuid() == 0;
    SI::FUID = ::geteuid();
  }

  static TLines Listing(const std::string& Folder) {
    TLines names;
    if (DIR* d = ::opendir(Folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void WriteScript(const std::string& Body) {
    std::ofstream(cScript) << "#!/bin/sh\n" << Body;
    ASSERT_EQ(::chmod(cScript.c_str(), 0755), 0);
  }

  static std::string Read(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // The one log file: its name carries a time between Before and After, and
  // it holds exactly the log list.
  static std::string Stamp(std::time_t T) {
    std::tm tm{};
    localtime_r(&T, &tm);
    return Platform::FormatDateTime("yymmdd-hhnnss", tm);
  }

  static void ExpectLogFile(const TfmxKelvane& Form, std::time_t Before, std::time_t After) {
    ExpectLogFileIn(cLogs, Form, Before, After);
  }
  static void ExpectLogFileIn(const std::string& Folder, const TfmxKelvane& Form, std::time_t Before, std::time_t After) {
    TLines files = Listing(Folder);
    ASSERT_EQ(files.size(), 1u) << "log files: " << files.size();
    std::set<std::string> names;
    for (std::time_t t = Before; t <= After; ++t) names.insert("install" + Stamp(t) + ".log");
    EXPECT_TRUE(names.count(files[0])) << files[0];
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(install\d{6}-\d{6}\.log)"))) << files[0];
    std::string expected = "\xEF\xBB\xBF";
    for (const std::string& line : Form.LogLines()) expected += line + "\n";
    EXPECT_EQ(Read(Folder + "/" + files[0]), expected);
  }

  // The window manager's close: the window goes, the log is saved in its
  // folder, nothing goes to the failure handling. The file is named for the
  // first request to close, made at FirstRequest (default: this one).
  static void ExpectTheWindowManagersCloseSavesTheLog(TfmxKelvane& Form, std::time_t FirstRequest = 0) {
    std::time_t before = FirstRequest ? FirstRequest : std::time(nullptr);
    Form.close();
    PumpPending();
    // A second request that comes in after the close (a person who clicks
    // twice) finds the log saved: still one file.
    Form.close();
    PumpPending();
    std::time_t after = std::time(nullptr);
    EXPECT_FALSE(Form.get_visible());
    EXPECT_TRUE(Platform::Application.Terminated());
    ExpectLogFile(Form, before, after);
    EXPECT_TRUE(Failures.empty());
  }

  static TLines Header(TfmxKelvane& Form) {
    TLines log = Form.LogLines();
    return TLines(log.begin(), log.begin() + (SI::FRunWithRootRights ? 8 : 7));
  }
};

TEST_F(CloseStep, TwoLinesThenTheScriptEnds) {
  ASSERT_FALSE(SI::FRunWithRootRights) << "a desktop user's case";
  WriteScript("echo \"desktop updated by user $(id -u)\"\necho \"second line\"\n");
  // A log folder that is already there stays as it is.
  ASSERT_EQ(::mkdir(cLogs.c_str(), 0700), 0);

  auto form = MakeWindow(true);
  TLines header = Header(*form);
  std::time_t before = std::time(nullptr);
  form->btnClose->clicked();
  std::time_t after = std::time(nullptr);

  TLines expected = header;
  for (const char* line : {">BF pkexec \"/usr/local/share/paserver37/update-desktop.sh\" 2>&1",
                           "<BF desktop updated by user 0\n", "<BF second line\n"})
    expected.push_back(line);
  EXPECT_EQ(form->LogLines(), expected);
  EXPECT_FALSE(form->get_visible());
  EXPECT_TRUE(Platform::Application.Terminated());
  EXPECT_TRUE(Failures.empty()) << Failures.front();
  ExpectLogFile(*form, before, after);
  struct stat st{};
  ASSERT_EQ(::stat(cLogs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each output line ends in its own line feed: an empty line follows it.
  std::string file = Read(cLogs + "/" + Listing(cLogs)[0]);
  EXPECT_NE(file.find("\n<BF second line\n\n"), std::string::npos);
  EXPECT_EQ(file.substr(file.size() - 2), "\n\n");
}

TEST_F(CloseStep, AnErrorLineKeepsTheWindowOpen) {
  ASSERT_FALSE(SI::FRunWithRootRights) << "a desktop user's case";
  WriteScript("echo first\necho \"E: broken step\"\necho third\n");
  auto form = MakeWindow(true);
  TLines expected = Header(*form);

  // Each click runs the script again.
  const std::time_t first = std::time(nullptr);
  for (int click = 0; click < 2; ++click) {
    form->btnClose->clicked();
    for (const char* line : {cEcho.c_str(), "<BF first\n", "<BF E: broken step\n",
                             "Termination step failed: Command pkexec \"/usr/local/share/paserver37/update-desktop.sh\" "
                             "2>&1 failed: broken step\n"})
      expected.push_back(line);
    EXPECT_EQ(form->LogLines(), expected);
    EXPECT_TRUE(form->get_visible());
    EXPECT_FALSE(Platform::Application.Terminated());
    // The file is there from the first click on, one for the program's run,
    // and it holds every line so far.
    ExpectLogFile(*form, first, std::time(nullptr));
  }

  // The window manager's close saves the log all the same, in that file.
  ExpectTheWindowManagersCloseSavesTheLog(*form, first);
}

TEST_F(CloseStep, AMissingScriptIsNamedInTheLog) {
  ASSERT_FALSE(SI::FRunWithRootRights) << "a desktop user's case";
  auto form = MakeWindow(true);
  TLines expected = Header(*form);
  const std::time_t first = std::time(nullptr);
  for (int click = 0; click < 2; ++click) {
    form->btnClose->clicked();
    expected.push_back("Termination step failed: File \"/usr/local/share/paserver37/update-desktop.sh\" not found");
    EXPECT_EQ(form->LogLines(), expected);
    EXPECT_TRUE(form->get_visible());
    ExpectLogFile(*form, first, std::time(nullptr));
  }
  EXPECT_FALSE(Platform::Application.Terminated());
  EXPECT_EQ(Listing(cShare), TLines{"logs"});
}

TEST_F(CloseStep, RootModeClosesAtOnceWithoutTheScript) {
  ASSERT_TRUE(SI::FRunWithRootRights) << "root's case";
  WriteScript("touch /usr/local/share/paserver37/script-ran\necho ran\n");
  auto form = MakeWindow(true);
  TLines header = Header(*form);
  ASSERT_EQ(header.size(), 8u);

  std::time_t before = std::time(nullptr);
  form->btnClose->clicked();
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(form->LogLines(), header);
  EXPECT_FALSE(form->get_visible());
  EXPECT_TRUE(Platform::Application.Terminated());
  EXPECT_FALSE(Platform::FileExists(cShare + "/script-ran"));
  ExpectLogFile(*form, before, after);
  struct stat st{};
  ASSERT_EQ(::stat((cLogs + "/" + Listing(cLogs)[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The elevation never happened: the script did not run, so Close must not
// close. The window manager's close still does, and saves the log.
TEST_F(CloseStep, AnElevationThatDidNotHappenKeepsTheWindowOpen) {
  ASSERT_FALSE(SI::FRunWithRootRights) << "a desktop user's case";
  WriteScript("touch /usr/local/share/paserver37/script-ran\necho ran\n");
  // kvdeny is refused by polkit; kvtest meets a pkexec whose dialog was
  // dismissed (a stand-in bound over /usr/bin/pkexec, see CMakeLists.txt).
  const char* user = std::getenv("USER");
  const bool refused = user && std::string(user) == "kvdeny";
  const std::string failure = refused ? "Termination step failed: Command ended with exit code 127: not authorised, or "
                                        "pkexec failed"
                                      : "Termination step failed: Command ended with exit code 126: the authentication "
                                        "dialog was dismissed";
  auto form = MakeWindow(true);
  // Where an installation leaves the window.
  form->btnInstall->hide();
  form->btnClose->show();

  const std::time_t first = std::time(nullptr);
  for (int click = 0; click < 2; ++click) {
    const size_t before = form->LogLines().size();
    form->btnClose->clicked();
    const TLines log = form->LogLines();
    // The echo, pkexec's own words, the failure; each click runs it again.
    ASSERT_GE(log.size(), before + 3);
    EXPECT_EQ(log[before], cEcho);
    EXPECT_EQ(log.back(), failure);
    std::string said;
    for (auto line = log.begin() + static_cast<long>(before) + 1; line != log.end() - 1; ++line) {
      EXPECT_EQ(line->substr(0, 4), "<BF ") << *line;
      said += *line;
    }
    EXPECT_NE(said.find(refused ? "Not authorized" : "Request dismissed"), std::string::npos) << said;
    EXPECT_TRUE(form->get_visible());
    EXPECT_TRUE(form->btnClose->get_visible());
    EXPECT_FALSE(Platform::Application.Terminated());
    ExpectLogFile(*form, first, std::time(nullptr));
  }
  EXPECT_FALSE(Platform::FileExists(cShare + "/script-ran"));

  ExpectTheWindowManagersCloseSavesTheLog(*form, first);
}

// logs/ is root's (an earlier run with root rights made it): the dialog
// says so and names the user's own copy of the log, and the window closes.
TEST_F(CloseStep, ALogThatCannotBeSavedInItsFolderGoesToTheUsersStateFolder) {
  ASSERT_FALSE(SI::FRunWithRootRights) << "a desktop user's case";
  ASSERT_NE(::access(cLogs.c_str(), W_OK), 0) << "logs/ must be a folder the user cannot write to";
  auto form = MakeWindow(true);
  const std::string state = std::string(g_get_user_state_dir()) + "/kelvane";

  std::time_t before = std::time(nullptr);
  form->close();  // the window manager's close
  PumpPending();
  std::time_t after = std::time(nullptr);
  EXPECT_FALSE(form->get_visible());
  EXPECT_TRUE(Platform::Application.Terminated());
  EXPECT_EQ(Listing(cLogs), TLines{});

  TLines files = Listing(state);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0], "Cannot create file \"" + cLogs + "/" + files[0] + "\". Permission denied\nThe log was saved to " +
                             state + "/" + files[0] + " instead.");
  ExpectLogFileIn(state, *form, before, after);
}

// With root rights the log is saved by root into a folder that the user may
// write to: nothing the user planted there is written through.
TEST_F(CloseStep, RootModeNeverWritesThroughALinkPlantedAtTheLogName) {
  ASSERT_TRUE(SI::FRunWithRootRights) << "root's case";
  const std::string victim = cShare + "/victim";
  std::ofstream(victim) << "precious\n";
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(cLogs.c_str(), 0777), 0);
  // Links under every name the log may take in the next minute.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 60; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    ASSERT_EQ(::symlink(victim.c_str(), (cLogs + "/install" + Platform::FormatDateTime("yymmdd-hhnnss", tm) + ".log").c_str()), 0);
  }
  auto form = MakeWindow(true);
  std::time_t before = std::time(nullptr);
  form->btnClose->clicked();
  std::time_t after = std::time(nullptr);
  EXPECT_FALSE(form->get_visible());
  EXPECT_TRUE(Failures.empty()) << Failures.front();
  EXPECT_EQ(Read(victim), "precious\n");
  struct stat st{};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link takes a name as a file does: the log is a plain file under the
  // next free name, and every link stays.
  int plain = 0;
  for (const std::string& name : Listing(cLogs)) {
    ASSERT_EQ(::lstat((cLogs + "/" + name).c_str(), &st), 0);
    if (!S_ISREG(st.st_mode)) continue;
    ++plain;
    std::string expected = "\xEF\xBB\xBF";
    for (const std::string& line : form->LogLines()) expected += line + "\n";
    EXPECT_EQ(Read(cLogs + "/" + name), expected);
    EXPECT_GE(name, "install" + Stamp(before) + "-2.log");
    EXPECT_LE(name, "install" + Stamp(after) + "-2.log");
    EXPECT_EQ(name.substr(name.size() - 6), "-2.log");
  }
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(Listing(cLogs).size(), 61u);
}

TEST_F(CloseStep, RootModeNeverWritesIntoALogFolderThatIsALink) {
  ASSERT_TRUE(SI::FRunWithRootRights) << "root's case";
  const std::string elsewhere = cShare + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), cLogs.c_str()), 0);
  // kvgui.py gives root a state folder of its own for the log's copy.
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(stateHome, nullptr) << "run through kvgui.py run";
  const std::string state = std::string(stateHome) + "/kelvane";

  auto form = MakeWindow(true);
  std::time_t before = std::time(nullptr);
  form->btnClose->clicked();
  std::time_t after = std::time(nullptr);
  EXPECT_FALSE(form->get_visible());
  EXPECT_EQ(Listing(elsewhere), TLines{});
  TLines files = Listing(state);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0], "Cannot create file \"" + cLogs + "/" + files[0] + "\". Its folder is a symbolic link\n"
                         "The log was saved to " + state + "/" + files[0] + " instead.");
  ExpectLogFileIn(state, *form, before, after);
}

}  // namespace

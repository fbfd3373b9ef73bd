// The state a command line starts in. pkexec hands the caller's umask on to
// root, and a terminal's Ctrl+C reaches every process of the caller's
// group; a run with root rights must get neither.
#include "AsyncSupport.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;
using TOpt = TOmbrixCmdLine::TCmdOption;
using TOpts = TOmbrixCmdLine::TCmdOptions;

namespace {

class TUmaskScope {
public:
  explicit TUmaskScope(mode_t Mask) : FSaved(::umask(Mask)) {}
  ~TUmaskScope() { ::umask(FSaved); }
  TUmaskScope(const TUmaskScope&) = delete;
  TUmaskScope& operator=(const TUmaskScope&) = delete;

private:
  mode_t FSaved;
};

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

enum class TForm { List, Callback, Asynch, StartCommand };

TLines RunIn(TForm Form, const std::string& Command, TOpts options) {
  const bool Elevate = options.Contains(TOpt::RunWithRootPrivileges);
  TLines lines;
  switch (Form) {
    case TForm::List:
      return TOmbrixCmdLine::ExecuteCommandLineSynch(Command, options)->Lines();
    case TForm::Callback:
      TOmbrixCmdLine::ExecuteCommandLineSynch(
          Command, [&](bool IsCommand, const std::string& Line) { if (!IsCommand) lines.push_back(Line); }, options);
      return lines;
    case TForm::Asynch: {
      TAsynchRecord rec;
      if (!rec.RunToEnd(Command, options)) ADD_FAILURE() << "the run did not end";
      if (rec.Ends != std::vector<TEnd>{{true, ""}}) ADD_FAILURE() << "the run failed";
      return rec.Lines;
    }
    case TForm::StartCommand: {
      // Its output is not captured: it goes to our own standard output.
      std::fflush(stdout);
      testing::internal::CaptureStdout();
      const bool result = TOmbrixCmdLine::StartCommand(Command, Elevate);
      std::istringstream out(testing::internal::GetCapturedStdout());
      if (!result) ADD_FAILURE() << "the command failed";
      for (std::string line; std::getline(out, line);) lines.push_back(line + "\n");
      return lines;
    }
  }
  return lines;
}

}  // namespace

// Standard input a pipe of the test's own, as a terminal would be the
// user's, and SIGPIPE ignored, as GIO ignores it in the installer.
class TCallerState {
public:
  TCallerState() : FSavedInput(::dup(STDIN_FILENO)), FSavedPipe(std::signal(SIGPIPE, SIG_IGN)) {
    int fds[2];
    if (::pipe(fds) == 0) {
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
      FWriteEnd = fds[1];
    }
  }
  ~TCallerState() {
    ::dup2(FSavedInput, STDIN_FILENO);
    ::close(FSavedInput);
    ::close(FWriteEnd);
    std::signal(SIGPIPE, FSavedPipe);
  }
  TCallerState(const TCallerState&) = delete;
  TCallerState& operator=(const TCallerState&) = delete;

private:
  int FSavedInput, FWriteEnd = -1;
  void (*FSavedPipe)(int);
};

// The shell that the runner starts passes its own pid on ($$, expanded
// before pkexec sees the line); the command below it prints its umask, then
// that pid, its process group and its session, then that shell's standard
// input and whether it ignores SIGPIPE.
TEST(StartState, RootRunsGetUmask022AndASessionOfTheirOwn) {
  TFakePkexec pkexec;
  TUmaskScope userMask(0);
  TCallerState caller;
  const std::string command =
      "sh -c 'umask; echo $1 $(cut -d\" \" -f5,6 /proc/$$/stat); readlink /proc/$1/fd/0; "
      "echo $(( 0x$(sed -n \"s/^SigIgn:\\t//p\" /proc/$$/status) >> 12 & 1 ))' probe $$";
  const std::string ourGroup = std::to_string(::getpgrp()), ourSession = std::to_string(::getsid(0));
  struct TCase {
    const char* Name;
    TOpts Options;
    bool Root;
    bool Elevated() const { return !Options.Empty(); }
    bool ThroughPkexec() const { return Options.Contains(TOpt::RunWithRootPrivileges) && !Root; }
  };
  const TCase cases[] = {
      {"user, not elevated", {}, false},
      {"user, elevated through pkexec", {TOpt::RunWithRootPrivileges}, false},
      // The copy: the line holds its own pkexec.
      {"user, the line elevates itself", {TOpt::ElevatesItself}, false},
      {"root, elevated", {TOpt::RunWithRootPrivileges}, true},
      {"root, not elevated", {}, true},
  };
  const std::pair<TForm, const char*> forms[] = {{TForm::List, "list"},
                                                 {TForm::Callback, "callback"},
                                                 {TForm::Asynch, "asynchronous"},
                                                 {TForm::StartCommand, "StartCommand"}};
  for (const TCase& c : cases) {
    TSystemFacts facts("UTF-8", c.Root);
    for (const auto& [form, formName] : forms) {
      // StartCommand knows no options but elevation.
      if (form == TForm::StartCommand && c.Options.Contains(TOpt::ElevatesItself)) continue;
      SCOPED_TRACE(std::string(c.Name) + ", " + formName);
      TLines lines = RunIn(form, command, c.Options);
      if (c.ThroughPkexec()) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "[pkexec]\n");
        lines.erase(lines.begin());
      }
      ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
      // What the caller ignores stays ignored, with root rights too: apt-get
      // must not die of a write to a program that has gone.
      EXPECT_EQ(lines[3], "1\n") << "SIGPIPE is ignored";
      int shell = 0, group = 0, session = 0;
      ASSERT_EQ(std::sscanf(lines[1].c_str(), "%d %d %d", &shell, &group, &session), 3) << lines[1];
      if (c.Elevated()) {
        EXPECT_EQ(lines[0], "0022\n");
        EXPECT_EQ(session, shell) << "the shell leads a session of its own";
        EXPECT_EQ(group, shell);
        EXPECT_NE(std::to_string(session), ourSession);
        EXPECT_EQ(lines[2], "/dev/null\n") << "root reads nothing of the caller's";
      } else if (form == TForm::Asynch) {
        // A reader's run may outlive its caller's wait: a group of its own,
        // which the caller can stop whole, in the caller's session, and
        // reading nothing of the caller's terminal from there.
        EXPECT_EQ(lines[0], "0000\n");
        EXPECT_EQ(group, shell);
        EXPECT_EQ(std::to_string(session), ourSession);
        EXPECT_EQ(lines[2], "/dev/null\n");
      } else {
        EXPECT_EQ(lines[0], "0000\n");
        EXPECT_EQ(std::to_string(group), ourGroup);
        EXPECT_EQ(std::to_string(session), ourSession);
        EXPECT_EQ(lines[2].rfind("pipe:", 0), 0u) << "the caller's own input: " << lines[2];
      }
      EXPECT_EQ(CurrentUmask(), 0u) << "the caller's own umask changed";
    }
  }
}

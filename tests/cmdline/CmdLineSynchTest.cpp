// Command lines run in the calling thread.
#include "Ombrix.CmdLine.h"
#include "TestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

using namespace kvtest;
using TOpt = TOmbrixCmdLine::TCmdOption;
using TOpts = TOmbrixCmdLine::TCmdOptions;
using TLines = std::vector<std::string>;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD, what a broken byte becomes

// What the callback form yields: the echo, the output lines in order and the returned bool.
struct TSynchRun {
  std::string Echo;
  TLines Lines;
  bool Result = false;
};

// The callback first gets the echo of the built command line with IsCommand true, then each output
// line with IsCommand false.
TSynchRun RunWithCallback(const std::string& Command, TOpts Options) {
  TSynchRun run;
  run.Result = TOmbrixCmdLine::ExecuteCommandLineSynch(
      Command,
      [&](bool IsCommand, const std::string& Line) {
        if (IsCommand)
          run.Echo = Line;
        else
          run.Lines.push_back(Line);
      },
      Options);
  return run;
}

// The list form hands back the lines it collected and has no echo.
TLines RunToList(const std::string& Command, TOpts Options) {
  auto list = TOmbrixCmdLine::ExecuteCommandLineSynch(Command, Options);
  return list->Lines();
}

// RunToList without options, which reports nothing itself: what it raised
// comes back as text, for a case that must first put its own state back.
struct TListRun {
  TLines Lines;
  std::string Raised;
};
// Raised stays empty when nothing was raised, so callers compare it with "".
TListRun RunToListCatching(const std::string& Command) {
  TListRun run;
  try {
    run.Lines = RunToList(Command, {});
  } catch (const std::exception& e) {
    run.Raised = e.what();
  }
  return run;
}

}  // namespace

// Every option combination, with and without root rights. The stand-in
// pkexec marks where it was put in front; " 2>&1" joins only the error
// stream of the chain's last command.
TEST(SynchCommandLine, FinalLineForEveryOptionCombination) {
  // cmd is two sh commands joined by &&, each writing to its error stream. Worked case, bits 3 as
  // user: the echo is "pkexec " + cmd + " 2>&1" and the lines are "[pkexec]\n" and "two\n"; "one"
  // comes from the first command, which the redirection does not reach.
  TFakePkexec pkexec;
  const std::string cmd = "sh -c 'echo one >&2' && sh -c 'echo two >&2'";
  struct TCase {
    unsigned Bits;  // 1 root privileges, 2 catch stderr, 4 trim
    bool Root;
    std::string Echo;
    TLines Lines;
  };
  // The root rows repeat the user rows without the pkexec part, since as root bit 1 changes
  // nothing; bit 4 only drops the line feeds.
  const std::vector<TCase> cases = {
      {0, false, cmd, {}},
      {1, false, "pkexec " + cmd, {"[pkexec]\n"}},
      {2, false, cmd + " 2>&1", {"two\n"}},
      {3, false, "pkexec " + cmd + " 2>&1", {"[pkexec]\n", "two\n"}},
      {4, false, cmd, {}},
      {5, false, "pkexec " + cmd, {"[pkexec]"}},
      {6, false, cmd + " 2>&1", {"two"}},
      {7, false, "pkexec " + cmd + " 2>&1", {"[pkexec]", "two"}},
      {0, true, cmd, {}},
      {1, true, cmd, {}},
      {2, true, cmd + " 2>&1", {"two\n"}},
      {3, true, cmd + " 2>&1", {"two\n"}},
      {4, true, cmd, {}},
      {5, true, cmd, {}},
      {6, true, cmd + " 2>&1", {"two"}},
      {7, true, cmd + " 2>&1", {"two"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("options " + std::to_string(c.Bits) + (c.Root ? " as root" : " as user"));
    TSystemFacts facts("UTF-8", c.Root);
    TOpts options = OptionsFromBits(c.Bits);
    // BuildCommandLine gives the same text the callback form delivers as its echo.
    EXPECT_EQ(TOmbrixCmdLine::BuildCommandLine(cmd, options), c.Echo);
    testing::internal::CaptureStderr();  // "one" goes to our own error stream
    TSynchRun run = RunWithCallback(cmd, options);
    TLines list = RunToList(cmd, options);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.Echo, c.Echo);
    EXPECT_EQ(run.Lines, c.Lines);
    EXPECT_TRUE(run.Result);
    // The list form must yield the same lines as the callback form.
    EXPECT_EQ(list, c.Lines);
  }
}

// StartCommand reports only whether the exit status meant success (exit 4 gives false, and so does
// a pkexec refusal). It puts pkexec in front only when elevation is asked and the process lacks
// root rights.
TEST(SynchCommandLine, StartCommandElevatesOnlyWithoutRootRights) {
  TFakePkexec pkexec;
  struct TCase {
    std::string Command;
    bool Elevate, Root, Result, ThroughPkexec;
  };
  const std::vector<TCase> cases = {
      {"true", false, false, true, false},  {"exit 4", false, false, false, false},
      {"true", true, false, true, true},    {"refuse", true, false, false, true},
      {"true", true, true, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Command + (c.Elevate ? " elevated" : "") + (c.Root ? " as root" : ""));
    TSystemFacts facts("UTF-8", c.Root);
    // The pkexec marker line reaches the test's own standard output, so StartCommand passes the
    // output through rather than delivering it as lines.
    testing::internal::CaptureStdout();
    bool result = TOmbrixCmdLine::StartCommand(c.Command, c.Elevate);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(out, c.ThroughPkexec ? "[pkexec]\n" : "");
  }
}

// How output pieces become lines: at most 1024 bytes each, cut at a NUL,
// repaired when not UTF-8, trimmed only on request.
TEST(SynchCommandLine, OutputPiecesBecomeLines) {
  // Worked case: 1023 bytes of 'a' followed by a two-byte character put only the character's first
  // byte into the first 1024-byte piece, so each half is repaired alone and becomes R.
  TTempDir dir;
  struct TCase {
    const char* Name;
    std::string Output;
    bool Trim;
    TLines Lines;
  };
  const std::string a1024(1024, 'a'), a452(452, 'a');
  // After a NUL the rest of that line is dropped ("cd" never arrives) and the next line starts
  // fresh; trimming removes blanks, tabs, control bytes and "\r", and still delivers an empty line
  // as "".
  const std::vector<TCase> cases = {
      {"2,500-byte line", std::string(2500, 'a') + "\n", false, {a1024, a1024, a452 + "\n"}},
      {"2,500-byte line trimmed", std::string(2500, 'a') + "\n", true, {a1024, a1024, a452}},
      {"character cut by a piece boundary", std::string(1023, 'a') + "\xC3\xA9\n", false,
       {std::string(1023, 'a') + R, R + "\n"}},
      {"NUL inside a line", std::string("ab\0cd\nef\n", 9), false, {"ab", "ef\n"}},
      {"last line without line feed", "a\nb", false, {"a\n", "b"}},
      {"line ends kept", "x\r\n\n", false, {"x\r\n", "\n"}},
      {"control characters trimmed", " \t x \x01\r\n\n", true, {"x", ""}},
      {"broken UTF-8 repaired", "\xFF ok \xC3\n", false, {R + " ok " + R + "\n"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOpts options = c.Trim ? TOpts{TOpt::TrimLine} : TOpts{};
    std::string cmd = CatCommand(dir, c.Output);
    TSynchRun run = RunWithCallback(cmd, options);
    EXPECT_TRUE(run.Result);
    EXPECT_EQ(run.Lines, c.Lines);
    EXPECT_EQ(RunToList(cmd, options), c.Lines);
  }
}

TEST(SynchCommandLine, OutputIsDecodedByTheEncodingName) {
  TTempDir dir;
  struct TCase {
    std::string Encoding;
    std::string Line;
  };
  const std::vector<TCase> cases = {
      {"UTF-8", "\xC3\xA9\n"},      {"utf-8", "\xC3\xA9\n"}, {"latin-1", "\xC3\xA9\n"},
      {"ISO-8859-1", "\xC3\xA9\n"}, {"", "??\n"},
  };
  std::string cmd = CatCommand(dir, "\xC3\xA9\n");
  for (const TCase& c : cases) {
    SCOPED_TRACE("encoding \"" + c.Encoding + "\"");
    TSystemFacts facts(c.Encoding, false);
    EXPECT_TRUE(TOmbrixCmdLine::IsValidEncoding(c.Encoding));
    EXPECT_EQ(RunToList(cmd, {}), TLines{c.Line});
  }
}

// A refused encoding name stops every runner before anything runs.
TEST(SynchCommandLine, RefusedEncodingRaisesBeforeAnythingRuns) {
  // The refused names differ from accepted ones only by a hyphen or by case, or are another name
  // altogether. Each of the six runners must raise "Invalid system encoding: <name>" before the
  // echo, the command or any thread.
  TTempDir dir;
  const std::string marker = dir / "ran";
  const std::string cmd = "touch " + ShellQuote(marker);
  const std::string script = dir.Write("s.sh", "#!/bin/sh\n" + cmd + "\n", true);
  int callbacks = 0;
  auto count = [&](bool, const std::string&) { ++callbacks; };
  auto countEnd = [&](bool, const std::string&) { ++callbacks; };
  // List and callback forms for a command line and for a script file, plus the two asynchronous
  // starts.
  const std::vector<std::pair<const char*, std::function<void()>>> runners = {
      {"list", [&] { TOmbrixCmdLine::ExecuteCommandLineSynch(cmd, {}); }},
      {"callback", [&] { TOmbrixCmdLine::ExecuteCommandLineSynch(cmd, count, {}); }},
      {"script list", [&] { TOmbrixCmdLine::ExecuteBashFileSynch(script, {}); }},
      {"script callback", [&] { TOmbrixCmdLine::ExecuteBashFileSynch(script, count, {}); }},
      {"asynchronous", [&] { TOmbrixCmdLine::ExecuteCommandLineAsynch(cmd, count, countEnd, {}); }},
      {"asynchronous script", [&] { TOmbrixCmdLine::ExecuteBashFileAsynch(script, count, countEnd, {}); }},
  };
  for (const std::string name : {"utf8", "UTF8", "latin1", "ASCII"}) {
    TSystemFacts facts(name, false);
    EXPECT_FALSE(TOmbrixCmdLine::IsValidEncoding(name));
    for (const auto& [runner, run] : runners) {
      SCOPED_TRACE(name + " / " + runner);
      try {
        run();
        ADD_FAILURE() << "no exception";
      } catch (const EOmbrixCmdLine& e) {
        EXPECT_EQ(e.Message(), "Invalid system encoding: " + name);
      }
    }
  }
  // Checked once after all 24 runs: no callback of any of them was called.
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(Platform::Application.LiveWorkerThreads(), 0);
}

// The "E: " rule, tested on the line as delivered.
TEST(SynchCommandLine, ErrorLinesRaiseAfterTheyWereDelivered) {
  TTempDir dir;
  struct TCase {
    std::string Output;
    bool Trim;
    bool Fails;
    std::string ErrorText;
  };
  const std::vector<TCase> cases = {
      {"ok\nE: x\nafter\n", false, true, "x\n"},
      {"ok\nE: x\nafter\n", true, true, "x"},
      {"E: \n", false, true, "\n"},
      {"E: \n", true, false, ""},
      {"  E: x\n", true, true, "x"},
      {"  E: x\n", false, false, ""},
      {"e: x\n", false, false, ""},
      {"e: x\n", true, false, ""},
      {"E:x\n", false, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Output) + (c.Trim ? " trimmed" : ""));
    TOpts options = c.Trim ? TOpts{TOpt::TrimLine} : TOpts{};
    std::string cmd = CatCommand(dir, c.Output);
    TLines lines;
    std::string message = "none";
    try {
      bool result = TOmbrixCmdLine::ExecuteCommandLineSynch(
          cmd, [&](bool IsCommand, const std::string& Line) { if (!IsCommand) lines.push_back(Line); }, options);
      EXPECT_TRUE(result);
    } catch (const EOmbrixCmdLine& e) {
      message = e.Message();
    }
    std::string listMessage = "none";
    try {
      RunToList(cmd, options);
    } catch (const EOmbrixCmdLine& e) {
      listMessage = e.Message();
    }
    // No option adds anything here, so the message names cmd as given, followed by the rest of the
    // line after the prefix.
    std::string expected = c.Fails ? "Command " + cmd + " failed: " + c.ErrorText : "none";
    EXPECT_EQ(message, expected);
    EXPECT_EQ(listMessage, expected);
    if (c.Fails) {
      ASSERT_FALSE(lines.empty());
      // "after\n" never arrives, because delivery stops at the error line.
      EXPECT_EQ(lines.back().substr(0, 3), "E: ") << "the error line is the last one delivered";
    }
  }
}

// With standard input and output closed, the output pipe gets descriptors 0
// and 1: its write end already stands where the shell's output belongs.
TEST(SynchCommandLine, OutputArrivesWhenStandardInputAndOutputWereClosed) {
  // Buffered output goes to the real standard output before descriptor 1 closes.
  std::fflush(stdout);
  // F_DUPFD_CLOEXEC with 10 keeps the copies at 10 or above, clear of descriptors 0 and 1, and the
  // shell does not inherit them across exec.
  const int savedIn = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  const int savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedOut, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  const TListRun run = RunToListCatching("echo out");
  // Nothing of the test's own may be written before the two are back.
  ASSERT_EQ(::dup2(savedIn, STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(::dup2(savedOut, STDOUT_FILENO), STDOUT_FILENO);
  ::close(savedIn);
  ::close(savedOut);
  EXPECT_EQ(run.Raised, "");
  EXPECT_EQ(run.Lines, TLines{"out\n"});
}

// A signal whose handler does not restart system calls breaks off the wait
// for the next piece; the reading goes on. The shell's parent is this
// process, and the pause before the signal lets the test thread get into
// that wait.
TEST(SynchCommandLine, ASignalDoesNotEndTheReading) {
  // The zeroed flags leave out SA_RESTART, so a blocking read returns with EINTR when the signal
  // arrives; the old handler is saved so it can be put back.
  struct sigaction quiet = {}, saved = {};
  quiet.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  const TListRun run = RunToListCatching("echo before; sleep 0.2; kill -USR1 $PPID; sleep 0.2; echo after");
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(run.Raised, "");
  // Both lines arrive and nothing is raised: the broken-off wait is taken up again rather than
  // read as the end of the output.
  EXPECT_EQ(run.Lines, (TLines{"before\n", "after\n"}));
}

// Without pkexec the exit status is not looked at, so exit 3 still counts as success in both
// forms. An exception from the line callback reaches the caller with its own type, and reading
// stops there: "2\n" is never delivered.
TEST(SynchCommandLine, ExitStatusIsNotReadAndCallbackFailuresPassThrough) {
  EXPECT_TRUE(RunWithCallback("echo x; exit 3", {}).Result);
  EXPECT_EQ(RunToList("echo x; exit 3", {}), TLines{"x\n"});

  TLines lines;
  auto raising = [&](bool IsCommand, const std::string& Line) {
    if (IsCommand) return;
    lines.push_back(Line);
    throw Platform::EInOutError("log is full");
  };
  EXPECT_THROW(TOmbrixCmdLine::ExecuteCommandLineSynch("echo 1; echo 2", raising, {}), Platform::EInOutError);
  EXPECT_EQ(lines, TLines{"1\n"});
}

// A refused or dismissed elevation means the command never ran. pkexec says
// so by its status alone, so when the runner put it in front a status of 126
// or 127 raises, in every form, after the output was delivered; any other
// status, and these two without the runner's pkexec, still count as success.
TEST(SynchCommandLine, RefusedElevationRaisesAfterTheOutput) {
  // Worked cases: when the error stream is not caught, pkexec's own complaint does not arrive and
  // only the marker line does; a command that itself exits 127 through pkexec raises the refusal
  // text although it ran; an "E: " line raises with its own message before the status counts.
  const std::string dismissed = "Command ended with exit code 126: the authentication dialog was dismissed";
  const std::string refused = "Command ended with exit code 127: not authorised, or pkexec failed";
  const std::string errorLine = "<the E: line>";
  struct TCase {
    const char* Name;
    int Refusal;  // of the stand-in pkexec
    unsigned Bits;  // 1 root privileges, 2 catch stderr, 4 trim
    bool Root;
    std::string Script;  // what the command line or the script file runs
    TLines Lines;        // as the callback forms deliver them
    std::string Raised;  // empty: no exception
  };
  const std::vector<TCase> cases = {
      {"dismissed", 126, 3, false, "echo never", {"[pkexec]\n", "Error executing command as another user: Request dismissed\n"},
       dismissed},
      {"refused", 127, 3, false, "echo never", {"[pkexec]\n", "Error executing command as another user: Not authorized\n"},
       refused},
      {"refused, trimmed", 127, 7, false, "echo never", {"[pkexec]", "Error executing command as another user: Not authorized"},
       refused},
      {"refused, error stream not caught", 127, 1, false, "echo never", {"[pkexec]\n"}, refused},
      {"granted", 0, 3, false, "echo ran", {"[pkexec]\n", "ran\n"}, ""},
      {"the command's own 127 reads like pkexec's", 0, 1, false, "echo ran; exit 127", {"[pkexec]\n", "ran\n"}, refused},
      {"another status through pkexec", 0, 1, false, "echo ran; exit 1", {"[pkexec]\n", "ran\n"}, ""},
      {"127 without pkexec", 0, 2, false, "echo ran; exit 127", {"ran\n"}, ""},
      {"126 without pkexec", 0, 0, false, "exit 126", {}, ""},
      {"127 as root, so without pkexec", 127, 1, true, "echo ran; exit 127", {"ran\n"}, ""},
      {"an error line comes first", 0, 1, false, "echo 'E: x'; exit 127", {"[pkexec]\n", "E: x\n"}, errorLine},
  };
  enum TForm { CommandCallback, CommandList, ScriptCallback, ScriptList };
  const char* const formNames[] = {"command line, callback", "command line, list", "script, callback", "script, list"};
  TTempDir dir;
  int scripts = 0;
  for (const TCase& c : cases) {
    // With Refusal 0 the script runs; with 126 or 127 it does not, as the "echo never" rows show,
    // since "never" is never delivered.
    TFakePkexec pkexec(c.Refusal);
    TSystemFacts facts("UTF-8", c.Root);
    const TOpts options = OptionsFromBits(c.Bits);
    // The same Script runs as an sh -c command line and as a script file, so all four forms see
    // the same output.
    const std::string command = "sh -c " + ShellQuote(c.Script);
    // Each case gets a new numbered file, so no case runs another case's script.
    const std::string script = dir.Write("s" + std::to_string(++scripts) + ".sh", "#!/bin/sh\n" + c.Script + "\n", true);
    for (TForm form : {CommandCallback, CommandList, ScriptCallback, ScriptList}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + formNames[form]);
      TLines lines;
      auto onLine = [&](bool IsCommand, const std::string& Line) {
        if (!IsCommand) lines.push_back(Line);
      };
      std::string raised;
      try {
        switch (form) {
          case CommandCallback:
            // A callback form returns true when it does not raise; when it raises, this check is
            // not reached.
            EXPECT_TRUE(TOmbrixCmdLine::ExecuteCommandLineSynch(command, onLine, options));
            break;
          case CommandList:
            lines = TOmbrixCmdLine::ExecuteCommandLineSynch(command, options)->Lines();
            break;
          case ScriptCallback:
            EXPECT_TRUE(TOmbrixCmdLine::ExecuteBashFileSynch(script, onLine, options));
            break;
          case ScriptList:
            lines = TOmbrixCmdLine::ExecuteBashFileSynch(script, options)->Lines();
            break;
        }
      } catch (const EOmbrixCmdLine& e) {
        raised = e.Message();
      }
      const bool isScript = form == ScriptCallback || form == ScriptList;
      std::string expected = c.Raised;
      // The error-line message names the echo of the form at hand: for a script that is
      // QuotePath(script) with the options applied, which here puts "pkexec " in front.
      if (expected == errorLine)
        expected = "Command " + TOmbrixCmdLine::BuildCommandLine(isScript ? TOmbrixCmdLine::QuotePath(script) : command,
                                                                 options) +
                   " failed: x\n";
      EXPECT_EQ(raised, expected);
      // A list form that raises hands no list back.
      const bool listLost = !expected.empty() && (form == CommandList || form == ScriptList);
      EXPECT_EQ(lines, listLost ? TLines{} : c.Lines);
    }
  }
}

// Script paths go to the shell quoted: nothing in a name may run.
TEST(SynchScript, PathsRunAsTheyAreNamed) {
  TTempDir dir;
  struct TCase {
    std::string Name;
    std::string QuotedName;  // as the echo shows it
  };
  const std::vector<TCase> cases = {
      {"plain.sh", "plain.sh"},
      {"with blank.sh", "with blank.sh"},
      {"quote\"inside.sh", "quote\\\"inside.sh"},
      {"dollar $(touch marker).sh", "dollar \\$(touch marker).sh"},
      {"back `touch marker`.sh", "back \\`touch marker\\`.sh"},
      {"back\\slash.sh", "back\\\\slash.sh"},
      {"var $HOME.sh", "var \\$HOME.sh"},
      {"single'quote.sh", "single'quote.sh"},
  };
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);  // "marker" would appear here
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = dir.Write(c.Name, "#!/bin/sh\necho ran\n", true);
    TLines lines;
    std::string echo;
    bool result = TOmbrixCmdLine::ExecuteBashFileSynch(
        path,
        [&](bool IsCommand, const std::string& Line) {
          if (IsCommand)
            echo = Line;
          else
            lines.push_back(Line);
        },
        {TOpt::CatchStdError});
    EXPECT_TRUE(result);
    // The path in the echo is dir.Path() joined by "/" to the name, as dir.Write built it.
    EXPECT_EQ(echo, "\"" + dir.Path() + "/" + c.QuotedName + "\" 2>&1");
    EXPECT_EQ(lines, TLines{"ran\n"});
    // The list form without options runs the same file and gets the same line.
    EXPECT_EQ(TOmbrixCmdLine::ExecuteBashFileSynch(path, {})->Lines(), TLines{"ran\n"});
    EXPECT_FALSE(Exists(dir / "marker"));
  }
  ASSERT_EQ(::chdir(oldCwd), 0);
}

// A link to a script runs by its target. A missing file, a folder, a dangling link and a missing
// name with quotes each raise "File "<path>" not found", with the path unquoted, from both forms
// and before any callback; this matches the rule stated for Platform::FileExists.
TEST(SynchScript, MissingScriptRaisesBeforeAnyCallback) {
  TTempDir dir;
  ::mkdir((dir / "folder.sh").c_str(), 0755);
  ASSERT_EQ(::symlink((dir / "gone.sh").c_str(), (dir / "dangling.sh").c_str()), 0);
  std::string target = dir.Write("target.sh", "#!/bin/sh\necho linked\n", true);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.sh").c_str()), 0);
  EXPECT_EQ(TOmbrixCmdLine::ExecuteBashFileSynch(dir / "link.sh", {})->Lines(), TLines{"linked\n"});
  for (const std::string name : {"missing.sh", "folder.sh", "dangling.sh", "with \"quote\".sh"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    bool called = false;
    std::string listMessage, callbackMessage;
    try {
      TOmbrixCmdLine::ExecuteBashFileSynch(path, {});
    } catch (const EOmbrixCmdLine& e) {
      listMessage = e.Message();
    }
    try {
      TOmbrixCmdLine::ExecuteBashFileSynch(path, [&](bool, const std::string&) { called = true; }, {});
    } catch (const EOmbrixCmdLine& e) {
      callbackMessage = e.Message();
    }
    EXPECT_EQ(listMessage, "File \"" + path + "\" not found");
    EXPECT_EQ(callbackMessage, listMessage);
    EXPECT_FALSE(called);
  }
}

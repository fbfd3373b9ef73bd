// Command lines read on a reader thread, their lines and end handed to the
// UI thread.
#include "AsyncSupport.h"
#include "RaiseKinds.h"

#include <atomic>
#include <cerrno>
#include <glibmm/error.h>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

using namespace kvtest;
using Platform::Application;
using TOpt = TOmbrixCmdLine::TCmdOption;
using TOpts = TOmbrixCmdLine::TCmdOptions;

// Each case checks three things: the echo arrived before the start call returned, the lines
// arrived in order, and exactly one end report followed. The cases show the end message rules: the
// last "E: " line wins with its prefix cut off ("E: b\n" gives "b\n"), an error line wins over
// exit code 3, and a 2,500-byte line arrives as pieces of 1024, 1024 and 452 bytes with the line
// feed on the last.
TEST(AsynchCommandLine, ReportsLinesAndEnd) {
  TFakePkexec pkexec;
  TTempDir dir;
  const std::string a1024(1024, 'a');
  struct TCase {
    const char* Name;
    std::string Command;
    unsigned Bits;  // 1 root privileges, 2 catch stderr, 4 trim
    bool Root;
    TLines Lines;
    TEnd End;
  };
  // Bit 4 trims nothing in an asynchronous run: " x \n" arrives as written. Exit codes 126 and 127
  // get the pkexec explanation only when pkexec was put in front, which it is not as root.
  const std::vector<TCase> cases = {
      {"no output", "true", 0, false, {}, {true, ""}},
      {"last error line wins", CatCommand(dir, "E: a\nok\nE: b\n"), 0, false, {"E: a\n", "ok\n", "E: b\n"}, {false, "b\n"}},
      {"trimming ignored", CatCommand(dir, " x \n"), 4, false, {" x \n"}, {true, ""}},
      {"2,500-byte line", CatCommand(dir, std::string(2500, 'a') + "\n"), 0, false,
       {a1024, a1024, std::string(452, 'a') + "\n"}, {true, ""}},
      {"error stream caught", "sh -c 'echo err >&2'", 2, false, {"err\n"}, {true, ""}},
      {"exit code", "echo out; exit 3", 0, false, {"out\n"}, {false, "Command ended with exit code 3"}},
      {"signal", "kill -TERM $$", 0, false, {}, {false, "Command ended by signal 15"}},
      {"error line before exit code", "echo 'E: x'; exit 3", 0, false, {"E: x\n"}, {false, "x\n"}},
      {"pkexec granted", "echo hi", 1, false, {"[pkexec]\n", "hi\n"}, {true, ""}},
      {"pkexec dialog dismissed", "dismiss", 1, false, {"[pkexec]\n"},
       {false, "Command ended with exit code 126: the authentication dialog was dismissed"}},
      {"pkexec refused", "refuse", 1, false, {"[pkexec]\n"},
       {false, "Command ended with exit code 127: not authorised, or pkexec failed"}},
      {"126 without pkexec", "exit 126", 0, false, {}, {false, "Command ended with exit code 126"}},
      {"127 as root, so without pkexec", "exit 127", 1, true, {}, {false, "Command ended with exit code 127"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSystemFacts facts("UTF-8", c.Root);
    TAsynchRecord rec;
    TOmbrixCmdLine::ExecuteCommandLineAsynch(c.Command, rec.OnNewLine(), rec.OnEnd(), OptionsFromBits(c.Bits));
    EXPECT_EQ(rec.Echoes, 1) << "the echo comes before the start call returns";
    EXPECT_EQ(rec.Echo, TOmbrixCmdLine::BuildCommandLine(c.Command, OptionsFromBits(c.Bits)));
    // Lines and Ends are filled on the UI thread while the reader runs, so they are compared only
    // after WaitForWorkers reports the end; ASSERT stops the loop rather than compare a
    // half-filled record.
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_EQ(rec.Lines, c.Lines);
    EXPECT_EQ(rec.Ends, std::vector<TEnd>{c.End});
    EXPECT_TRUE(rec.AllOnUIThread);
  }
}

// A null callback is skipped without stopping the run, in all three combinations, including the
// one where both are null.
TEST(AsynchCommandLine, EmptyCallbacksAreSkipped) {
  struct TCase {
    bool Lines, End;
  };
  for (const TCase& c : {TCase{false, true}, TCase{true, false}, TCase{false, false}}) {
    SCOPED_TRACE(std::string(c.Lines ? "line callback" : "no line callback") + ", " +
                 (c.End ? "end callback" : "no end callback"));
    TAsynchRecord rec;
    TOmbrixCmdLine::ExecuteCommandLineAsynch("echo 1; echo 'E: 2'", c.Lines ? rec.OnNewLine() : nullptr,
                                             c.End ? rec.OnEnd() : nullptr, {});
    ASSERT_TRUE(WaitForWorkers());
    // The echo goes through the line callback, so with none there is no echo; the "E: 2" line
    // still fails the run with "2\n".
    EXPECT_EQ(rec.Echoes, c.Lines ? 1 : 0);
    EXPECT_EQ(rec.Lines, (c.Lines ? TLines{"1\n", "E: 2\n"} : TLines{}));
    EXPECT_EQ(rec.Ends, (c.End ? std::vector<TEnd>{{false, "2\n"}} : std::vector<TEnd>{}));
  }
}

// Whatever a callback raises, the run ends with a report: the message of
// the exception, or a fixed text when its type says nothing.
TEST(AsynchCommandLine, LineCallbackRaisingOnTheThirdLineEndsTheRun) {
  // The wrapper records the line first and then raises once the third output line is in, so "4"
  // and "5" are never delivered and the only end report is a failure carrying kind.Message.
  for (const TRaiseKind& kind : RaiseKinds()) {
    SCOPED_TRACE(kind.Name);
    TAsynchRecord rec;
    auto record = rec.OnNewLine();
    auto onLine = [&](bool IsCommand, const std::string& Line) {
      record(IsCommand, Line);
      if (rec.Lines.size() == 3) kind.Raise();
    };
    TOmbrixCmdLine::ExecuteCommandLineAsynch("seq 1 5", onLine, rec.OnEnd(), {});
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_EQ(rec.Lines, (TLines{"1\n", "2\n", "3\n"}));
    EXPECT_EQ(rec.Ends, (std::vector<TEnd>{{false, kind.Message}}));
    EXPECT_TRUE(rec.AllOnUIThread);
  }
}

// After the end callback raises, it is called once more with false and the exception's message; if
// that call raises too, no third call follows, so both variants record the same two calls.
TEST(AsynchCommandLine, EndCallbackRaisingIsCalledOnceMore) {
  for (const TRaiseKind& kind : RaiseKinds()) {
    for (int raiseCalls : {1, 2}) {  // how many of its calls raise
      SCOPED_TRACE(std::string(kind.Name) + (raiseCalls == 1 ? ", raises once" : ", raises twice"));
      std::vector<TEnd> calls;
      auto onEnd = [&](bool Success, const std::string& Message) {
        calls.emplace_back(Success, Message);
        // calls.size() already counts this call: with raiseCalls 1 only the first call raises,
        // with 2 both do.
        if (static_cast<int>(calls.size()) <= raiseCalls) kind.Raise();
      };
      TOmbrixCmdLine::ExecuteCommandLineAsynch("true", nullptr, onEnd, {});
      ASSERT_TRUE(WaitForWorkers());
      EXPECT_EQ(calls, (std::vector<TEnd>{{true, ""}, {false, kind.Message}}));
    }
  }
}

// The echo runs on the calling thread before any reader thread exists, so its exception reaches
// the caller: no worker, no touch, no end callback.
TEST(AsynchCommandLine, EchoRaisingReachesTheCallerAndStartsNothing) {
  TTempDir dir;
  bool ended = false;
  auto raising = [](bool, const std::string&) { throw Platform::Exception("no log"); };
  EXPECT_THROW(TOmbrixCmdLine::ExecuteCommandLineAsynch("touch " + ShellQuote(dir / "ran"), raising,
                                                        [&](bool, const std::string&) { ended = true; }, {}),
               Platform::Exception);
  EXPECT_EQ(Application.LiveWorkerThreads(), 0);
  EXPECT_FALSE(Exists(dir / "ran"));
  EXPECT_FALSE(ended);
}

// A run started inside an end callback delivers its echo before that inner start returns, between
// the two events of the first end; its line and end come only after the first end callback
// returned.
TEST(AsynchCommandLine, RunStartedInAnEndCallbackEchoesBeforeItReturns) {
  std::vector<std::string> events;
  auto second = [&](bool IsCommand, const std::string& Line) {
    events.push_back(std::string(IsCommand ? "second echo " : "second line ") + Line);
  };
  auto firstEnd = [&](bool, const std::string&) {
    events.push_back("first end begins");
    TOmbrixCmdLine::ExecuteCommandLineAsynch(
        "echo b", second, [&](bool Success, const std::string&) { events.push_back(Success ? "second end" : "?"); },
        {});
    events.push_back("first end returns");
  };
  TOmbrixCmdLine::ExecuteCommandLineAsynch("true", nullptr, firstEnd, {});
  // The second run begins only inside the first end callback, so the test pumps until its end
  // arrived before it waits for the workers.
  ASSERT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "second end"; }));
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(events, (std::vector<std::string>{"first end begins", "second echo echo b", "first end returns",
                                              "second line b\n", "second end"}));
}

// The echo comes on the thread that started the run, here a worker, while lines and end still come
// on the UI thread.
TEST(AsynchCommandLine, RunStartedOnAWorkerEchoesThereAndDeliversOnTheUIThread) {
  TAsynchRecord rec;
  std::thread::id worker;
  Platform::TThread::CreateAnonymousThread([&] {
    worker = std::this_thread::get_id();
    TOmbrixCmdLine::ExecuteCommandLineAsynch("echo a; echo b", rec.OnNewLine(), rec.OnEnd(), {});
  }).Start();
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(rec.EchoThread, worker);
  EXPECT_EQ(rec.Echo, "echo a; echo b");
  EXPECT_EQ(rec.Lines, (TLines{"a\n", "b\n"}));
  EXPECT_EQ(rec.Ends, (std::vector<TEnd>{{true, ""}}));
  EXPECT_TRUE(rec.AllOnUIThread);
}

TEST(AsynchScript, PathsRunAsTheyAreNamedAndMissingOnesRaise) {
  TTempDir dir;
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);  // "marker" would appear here
  // Each name would run "touch marker" if it reached the shell unquoted: the second holds a double
  // quote, a $( ) substitution and backquotes.
  for (const std::string name : {"with blank.sh", "q\"uote $(touch marker) `touch marker`.sh"}) {
    SCOPED_TRACE(name);
    std::string path = dir.Write(name, "#!/bin/sh\necho ran\n", true);
    TAsynchRecord rec;
    TOmbrixCmdLine::ExecuteBashFileAsynch(path, rec.OnNewLine(), rec.OnEnd(), {});
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_EQ(rec.Echo, TOmbrixCmdLine::QuotePath(path));
    EXPECT_EQ(rec.Lines, TLines{"ran\n"});
    EXPECT_EQ(rec.Ends, (std::vector<TEnd>{{true, ""}}));
    EXPECT_FALSE(Exists(dir / "marker"));
  }
  // The working folder is put back before the folder case, so later tests run where they began.
  ASSERT_EQ(::chdir(oldCwd), 0);

  TAsynchRecord rec;
  try {
    // A folder does not count as a file: the start call raises "not found" before any echo or
    // thread.
    TOmbrixCmdLine::ExecuteBashFileAsynch(dir.Path(), rec.OnNewLine(), rec.OnEnd(), {});
    ADD_FAILURE() << "a folder ran";
  } catch (const EOmbrixCmdLine& e) {
    EXPECT_EQ(e.Message(), "File \"" + dir.Path() + "\" not found");
  }
  EXPECT_EQ(rec.Echoes, 0);
  EXPECT_EQ(Application.LiveWorkerThreads(), 0);
}

// The installer's package-manager end callback waits, in a nested wait loop,
// for the end of the copy run, whose hand-over was queued together with its
// own. That nested loop must run it.
TEST(AsynchCommandLine, EndCallbackWaitingForAnotherRunsEndFinishes) {
  // The first end callback nests PumpUntil for up to 10 seconds while waiting for the second end;
  // sawOther is true only if that nested loop delivered it.
  int ends = 0;
  bool sawOther = false;
  auto onEnd = [&](bool, const std::string&) {
    // Only the first call nests; the second only counts, and that count makes the nested condition
    // true.
    if (++ends == 1) sawOther = PumpUntil([&] { return ends == 2; }, 10s);
  };
  TOmbrixCmdLine::ExecuteCommandLineAsynch("true", nullptr, onEnd, {});
  TOmbrixCmdLine::ExecuteCommandLineAsynch("true", nullptr, onEnd, {});
  // Both hand-overs must be queued before any of them is delivered, so the second end is already
  // pending when the first end callback starts its nested loop.
  ASSERT_TRUE(BlockUntil([] { return Application.PendingHandOvers() == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return ends == 2; }));
  EXPECT_TRUE(sawOther);
  EXPECT_TRUE(WaitForWorkers());
}

// Six 300-line runs read at the same time. Lines from different runs may interleave, but each
// record must get its own 300 lines in order and one successful end.
TEST(AsynchCommandLine, ParallelRunsKeepTheirOwnOrder) {
  constexpr int kRuns = 6, kLines = 300;
  std::vector<TAsynchRecord> recs(kRuns);
  // recs is never resized after this loop, because each callback holds the this pointer of its own
  // element.
  for (TAsynchRecord& rec : recs)
    TOmbrixCmdLine::ExecuteCommandLineAsynch("seq 1 " + std::to_string(kLines), rec.OnNewLine(), rec.OnEnd(), {});
  ASSERT_TRUE(WaitForWorkers());
  TLines expected;
  for (int i = 1; i <= kLines; ++i) expected.push_back(std::to_string(i) + "\n");
  for (const TAsynchRecord& rec : recs) {
    EXPECT_EQ(rec.Lines, expected);
    EXPECT_EQ(rec.Ends, (std::vector<TEnd>{{true, ""}}));
  }
}

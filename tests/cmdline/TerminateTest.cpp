// The application's terminated flag, and the stop of the runs without root
// rights. Neither can be undone, so every test here needs a process of its
// own (ctest runs each one alone).
#include "AsyncSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace kvtest;
using Platform::Application;

namespace {

class Terminate : public testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(Application.Terminated()) << "run each test in a process of its own"; }
  static void TerminateFromAWorker() {
    Platform::TThread::CreateAnonymousThread([] { Application.Terminate(); }).Start();
  }
};

}  // namespace

TEST_F(Terminate, FromAWorkerEndsTheEventLoop) {
  TerminateFromAWorker();
  Application.Run();
  EXPECT_TRUE(Application.Terminated());
  EXPECT_TRUE(WaitForWorkers());
}

TEST_F(Terminate, FromAWorkerEndsAWait) {
  TerminateFromAWorker();
  // Ten minutes each: only the wake-up lets the test finish.
  while (!Application.Terminated()) Application.WaitForEvents(600000);
  EXPECT_TRUE(WaitForWorkers());
}

TEST_F(Terminate, SynchronousRunStopsQuietlyAtTheNextPiece) {
  TLines lines;
  bool result = TOmbrixCmdLine::ExecuteCommandLineSynch(
      "echo 1; echo 2; echo 3",
      [&](bool IsCommand, const std::string& Line) {
        if (IsCommand) return;
        lines.push_back(Line);
        Application.Terminate();
      },
      {});
  EXPECT_FALSE(result);
  EXPECT_EQ(lines, TLines{"1\n"});
}

// The flag is looked at only when a piece was read.
TEST_F(Terminate, SynchronousRunAfterwardsReadsNoPiece) {
  Application.Terminate();
  EXPECT_EQ(TOmbrixCmdLine::ExecuteCommandLineSynch("echo 1", {})->Count(), 0);
  EXPECT_FALSE(TOmbrixCmdLine::ExecuteCommandLineSynch("echo 1", nullptr, {}));
  EXPECT_TRUE(TOmbrixCmdLine::ExecuteCommandLineSynch("true", nullptr, {}));
}

TEST_F(Terminate, AsynchronousRunStopsQuietlyWithoutItsEnd) {
  TAsynchRecord rec;
  auto record = rec.OnNewLine();
  auto onLine = [&](bool IsCommand, const std::string& Line) {
    record(IsCommand, Line);
    if (!IsCommand) Application.Terminate();
  };
  TOmbrixCmdLine::ExecuteCommandLineAsynch("echo 1; echo 2; echo 3", onLine, rec.OnEnd(), {});
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(rec.Lines, TLines{"1\n"});
  EXPECT_TRUE(rec.Ends.empty());
}

TEST_F(Terminate, AsynchronousRunWithoutOutputStillEnds) {
  Application.Terminate();
  TAsynchRecord rec;
  ASSERT_TRUE(rec.RunToEnd("true", {}));
  EXPECT_EQ(rec.Ends, (std::vector<TEnd>{{true, ""}}));
}

// ---- stopping the runs without root rights: one-way too ----------------------------

namespace {

// True while Pid is a process that has not ended (a zombie has ended).
bool Lives(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace

// A run that the caller no longer wants (the window closes during an
// extraction) ends whole: its shell and what the shell started, which no
// pipe end would ever stop. A run with root rights goes on; a run without
// root rights that starts afterwards (a worker's, in that same moment) is
// refused; a synchronous one still runs.
TEST(StopRuns, EndsEveryAsynchronousRunWithoutRootRightsAndStartsNoMore) {
  TSystemFacts facts("UTF-8", true);  // root: no pkexec in front
  TAsynchRecord user, root, later;
  // The child's pid first, then silence: nothing is read for the reader to
  // notice.
  TOmbrixCmdLine::ExecuteCommandLineAsynch("sleep 60 & echo $!; wait", user.OnNewLine(), user.OnEnd(), {});
  TOmbrixCmdLine::ExecuteCommandLineAsynch("sleep 1; echo root went on", root.OnNewLine(), root.OnEnd(),
                                           {TOmbrixCmdLine::TCmdOption::RunWithRootPrivileges});
  ASSERT_TRUE(PumpUntil([&] { return !user.Lines.empty(); }));
  const pid_t child = std::stoi(user.Lines.front());
  ASSERT_TRUE(Lives(child));

  EXPECT_EQ(TOmbrixCmdLine::StopRunsWithoutRootRights(), 1);
  EXPECT_FALSE(Lives(child)) << "returns once the run's processes are gone";
  TOmbrixCmdLine::ExecuteCommandLineAsynch("echo should not run", later.OnNewLine(), later.OnEnd(), {});
  ASSERT_TRUE(WaitForWorkers());

  EXPECT_EQ(user.Ends, (std::vector<TEnd>{{false, "Command ended by signal 9"}}));
  EXPECT_EQ(root.Lines, TLines{"root went on\n"});
  EXPECT_EQ(root.Ends, (std::vector<TEnd>{{true, ""}}));
  EXPECT_TRUE(later.Lines.empty());
  EXPECT_EQ(later.Ends, (std::vector<TEnd>{{false, "Command echo should not run not started: command lines "
                                                    "without root rights are stopped"}}));
  EXPECT_EQ(TOmbrixCmdLine::ExecuteCommandLineSynch("echo still", {})->Lines(), TLines{"still\n"});
  EXPECT_EQ(TOmbrixCmdLine::StopRunsWithoutRootRights(), 0);
}

// "Extraction stopped" is said for a run that the stop ended, once: not for
// a run whose processes had all ended already (its reader still waits for
// the output's end, which a process of another group holds open), nor again
// by a second stop that comes before the readers have taken the ends.
TEST(StopRuns, CountsARunOnlyOnTheStopThatEndsIt) {
  TSystemFacts facts("UTF-8", false);
  TAsynchRecord live, ended;
  TOmbrixCmdLine::ExecuteCommandLineAsynch("sleep 60 & echo $!; wait", live.OnNewLine(), live.OnEnd(), {});
  // The holder names itself once it leads a group of its own (setsid may
  // fork first, and then $! names a process that is gone at once).
  TOmbrixCmdLine::ExecuteCommandLineAsynch(
      "echo $$; perl -e '$| = 1; setpgrp(0, 0); print \"$$\\n\"; sleep 30' &", ended.OnNewLine(), ended.OnEnd(), {});
  ASSERT_TRUE(PumpUntil([&] { return !live.Lines.empty() && ended.Lines.size() == 2; }));
  const pid_t shell = std::stoi(ended.Lines[0]), holder = std::stoi(ended.Lines[1]);
  ASSERT_TRUE(PumpUntil([&] { return !Lives(shell); }));

  EXPECT_EQ(TOmbrixCmdLine::StopRunsWithoutRootRights(), 1);
  EXPECT_EQ(TOmbrixCmdLine::StopRunsWithoutRootRights(), 0);
  EXPECT_TRUE(Lives(holder)) << "a process of another group is not the run's to stop";
  ::kill(holder, SIGKILL);
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(live.Ends, (std::vector<TEnd>{{false, "Command ended by signal 9"}}));
  EXPECT_EQ(ended.Ends, (std::vector<TEnd>{{true, ""}}));
}

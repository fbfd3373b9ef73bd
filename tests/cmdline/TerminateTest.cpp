// The application's terminated flag. It cannot be cleared, so every test
// here needs a process of its own (ctest runs each one alone).
#include "AsyncSupport.h"

#include <gtest/gtest.h>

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

// The UI thread's event loop and the blocking hand-over from worker threads.
#include "Application.h"
#include "SysUtils.h"
#include "TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <glib.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Platform;
using namespace kvtest;

namespace {

// The thread object is dropped once started, so each test learns that its workers have ended only
// through WaitForWorkers or Application.LiveWorkerThreads.
void StartWorker(TProc Proc) { TThread::CreateAnonymousThread(std::move(Proc)).Start(); }

}  // namespace

// The test body runs on the UI thread, so Synchronize runs the closure inline: runs is already 1
// when it returns, the closure's exception comes straight out of the call, and nothing is left
// queued.
TEST(HandOver, OnTheUIThreadRunsAtOnceAndRaisesDirectly) {
  int runs = 0;
  TThread::Synchronize([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(TThread::Synchronize([] { throw EInOutError("disk gone"); }), EInOutError);
  EXPECT_EQ(Application.PendingHandOvers(), 0);
}

TEST(HandOver, RunsOnTheUIThreadInOrderForEveryWorker) {
  constexpr int kWorkers = 4, kEach = 2000;
  std::vector<int> last(kWorkers, -1);  // touched on the UI thread only
  bool inOrder = true, onUI = true;
  for (int w = 0; w < kWorkers; ++w)
    StartWorker([&, w] {
      for (int i = 0; i < kEach; ++i)
        TThread::Synchronize([&, w, i] {
          // Both flags are only ever narrowed with &&, so a single closure off the UI thread or
          // out of order keeps the test failed.
          onUI = onUI && Application.IsUIThread();
          // Order is checked per worker only: worker 2 may interleave with worker 0, but worker
          // 2's closure with i = 5 must find last[2] == 4.
          inOrder = inOrder && last[w] == i - 1;
          last[w] = i;
        });
    });
  // Each worker blocks in Synchronize until the UI thread runs its closure, so this wait can only
  // end if it lets queued hand-overs run.
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_TRUE(onUI);
  EXPECT_TRUE(inOrder);
  // last[w] == 1999 shows that all 2000 closures of that worker ran.
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(last[w], kEach - 1) << "worker " << w;
}

TEST(HandOver, RaisesTheClosuresExceptionAgainInTheWorker) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    std::string Expected;
  };
  // Expected texts follow the catch order below: EInOutError is caught before Exception, so
  // "EInOutError: disk" proves the rethrown object kept its derived type, where a sliced copy
  // would read "Exception: disk".
  const std::vector<TCase> cases = {
      {"base type", [] { throw Exception("plain"); }, "Exception: plain"},
      {"derived type kept", [] { throw EInOutError("disk"); }, "EInOutError: disk"},
      {"foreign type", [] { throw std::runtime_error("std"); }, "runtime_error: std"},
      {"no exception", [] {}, "none"},
  };
  for (const TCase& c : cases) {
    // The read after WaitForWorkers is what orders it after the worker's write.
    std::string seen;  // written by the worker, read after it ended
    StartWorker([&] {
      try {
        TThread::Synchronize(c.Raise);
        seen = "none";
      } catch (const EInOutError& e) {
        seen = std::string("EInOutError: ") + e.what();
      } catch (const Exception& e) {
        seen = "Exception: " + e.Message();
      } catch (const std::runtime_error& e) {
        seen = std::string("runtime_error: ") + e.what();
      }
    });
    ASSERT_TRUE(WaitForWorkers()) << c.Name;
    EXPECT_EQ(seen, c.Expected) << c.Name;
  }
}

TEST(HandOver, WaitReturnsAtOnceWhenAHandOverIsQueuedAndLeavesItToProcessMessages) {
  bool ran = false;
  StartWorker([&] { TThread::Synchronize([&] { ran = true; }); });
  // Once one hand-over is queued, the worker is blocked inside Synchronize.
  ASSERT_TRUE(BlockUntil([] { return Application.PendingHandOvers() == 1; }));
  // Ten minutes: only returning at once lets the test finish.
  Application.WaitForEvents(600000);
  // The wait only reports the queued hand-over; running it is left to ProcessMessages.
  EXPECT_FALSE(ran);
  Application.ProcessMessages();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(WaitForWorkers());
}

TEST(HandOver, WaitWakesForAHandOverOrAnEventThatArrivesDuringIt) {
  struct TCase {
    const char* Name;
    std::function<void(std::atomic<bool>&)> Deliver;  // runs on a worker
  };
  const std::vector<TCase> cases = {
      {"hand-over", [](std::atomic<bool>& done) { TThread::Synchronize([&] { done = true; }); }},
      {"GLib event",
       [](std::atomic<bool>& done) {
         // The idle source is added from the worker to the default main context; done outlives it,
         // since the loop below runs until done is set.
         g_idle_add_once([](gpointer p) { static_cast<std::atomic<bool>*>(p)->store(true); }, &done);
       }},
  };
  for (const TCase& c : cases) {
    std::atomic<bool> done{false}, waiting{false};
    StartWorker([&] {
      // Delivery starts only after waiting is set, so it lands just before or during the wait
      // below, and either must end that wait.
      BlockUntil([&] { return waiting.load(); });
      c.Deliver(done);
    });
    waiting = true;
    // Each wait may last ten minutes; only a wake-up lets the test finish.
    while (!done) {
      Application.WaitForEvents(600000);
      Application.ProcessMessages();
    }
    EXPECT_TRUE(done) << c.Name;
    ASSERT_TRUE(WaitForWorkers()) << c.Name;
  }
}

TEST(HandOver, ProcessMessagesRunsPendingEventsAndHandOvers) {
  bool idleRan = false, handOverRan = false;
  g_idle_add_once([](gpointer p) { *static_cast<bool*>(p) = true; }, &idleRan);
  StartWorker([&] { TThread::Synchronize([&] { handOverRan = true; }); });
  ASSERT_TRUE(BlockUntil([] { return Application.PendingHandOvers() == 1; }));
  Application.ProcessMessages();
  EXPECT_TRUE(idleRan);
  EXPECT_TRUE(handOverRan);
  EXPECT_TRUE(WaitForWorkers());
}

// A closure that waits in a nested loop for something only a second closure,
// queued at the same moment, can bring about: the second must run inside the
// first one's wait. Each driver takes the first closure by a different road.
TEST(HandOver, NestedWaitRunsTheHandOverQueuedTogetherWithIt) {
  struct TCase {
    const char* Name;
    std::function<void()> Turn;  // one pass of the outer loop
  };
  const std::vector<TCase> cases = {
      {"wait loop", [] { Application.ProcessMessages(); Application.WaitForEvents(50); }},
      {"main-context iteration", [] { g_main_context_iteration(nullptr, TRUE); }},
  };
  for (const TCase& c : cases) {
    int entered = 0, finished = 0;
    bool firstSawSecond = false;
    auto closure = [&] {
      // Only the first entry pumps; the second entry merely increments finished, so finished
      // reaches 1 while the first is still pumping only if the second closure ran nested inside
      // that pump.
      if (++entered == 1) firstSawSecond = PumpUntil([&] { return finished == 1; }, 10s);
      ++finished;
    };
    // Both workers hand over the same closure, captured by reference; it stays alive until
    // WaitForWorkers below has seen both workers end.
    for (int i = 0; i < 2; ++i) StartWorker([&] { TThread::Synchronize(closure); });
    ASSERT_TRUE(BlockUntil([] { return Application.PendingHandOvers() == 2; })) << c.Name;
    // The deadline bounds the outer loop if the nested run never happens, so a failure reports
    // instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (finished < 2 && std::chrono::steady_clock::now() < deadline) c.Turn();
    EXPECT_TRUE(firstSawSecond) << c.Name;
    EXPECT_EQ(finished, 2) << c.Name;
    ASSERT_TRUE(WaitForWorkers()) << c.Name;
  }
}

TEST(Workers, AreCountedUntilTheirBodyHasEndedAndDropTheirExceptions) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    StartWorker([&, i] {
      ++started;
      BlockUntil([&] { return release.load(); });
      // Worker 1 throws one of our exceptions and worker 2 an int; neither may stop the count from
      // reaching 0 or make WaitForWorkers fail.
      if (i == 1) throw Exception("dropped");
      if (i == 2) throw 42;
    });
  ASSERT_TRUE(BlockUntil([&] { return started == 3; }));
  // The three workers are held on release, so all of them are still counted here.
  EXPECT_EQ(Application.LiveWorkerThreads(), 3);
  release = true;
  EXPECT_TRUE(WaitForWorkers());
  EXPECT_EQ(Application.LiveWorkerThreads(), 0);
}

TEST(Application, HandleExceptionReportsAndNeverRaises) {
  struct TCase {
    const char* Name;
    std::function<void(const std::exception_ptr&)> Handler;
    std::exception_ptr Failure;
    std::string Stderr;
    std::string Handled;
  };
  std::string handled;
  auto record = [&](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      handled = x.what();
    }
  };
  // With a handler that throws, the case expects the original message "first" on stderr, not
  // "handler broke", and nothing escaping HandleException.
  auto raising = [](const std::exception_ptr&) { throw Exception("handler broke"); };
  const std::vector<TCase> cases = {
      {"no handler", nullptr, std::make_exception_ptr(Exception("Command x failed: y")), "Command x failed: y\n", ""},
      {"foreign type", nullptr, std::make_exception_ptr(42), "Unknown exception\n", ""},
      {"handler", record, std::make_exception_ptr(EInOutError("locked")), "", "locked"},
      {"raising handler", raising, std::make_exception_ptr(Exception("first")), "first\n", ""},
  };
  for (const TCase& c : cases) {
    handled.clear();
    Application.OnException = c.Handler;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Application.HandleException(c.Failure)) << c.Name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Stderr) << c.Name;
    EXPECT_EQ(handled, c.Handled) << c.Name;
  }
  // The handler is global, and record captures the local handled by reference, so it must not stay
  // installed after this test.
  Application.OnException = nullptr;
}

// The event loop runs on GLib's default main context. Hand-overs from worker
// threads do not go through GLib's own queueing: they sit in our FIFO, and an
// eventfd watched by a source on the default context wakes the UI thread.
// That source may recurse, and ProcessMessages drains the FIFO directly too,
// so a handed-over closure that waits in a nested loop still gets every other
// hand-over run, also one that was queued at the same moment as itself.
#include "Application.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Platform {

TApplication Application;

namespace {

// One blocking hand-over; it lives on the stack of the thread that waits for
// it, and is touched by the UI thread only under the state's lock.
struct THandOver {
  const TProc* Proc = nullptr;
  std::atomic<bool> Done{false};  // set under the lock, after Error
  std::exception_ptr Error;
};

struct TState {
  std::mutex Lock;
  std::condition_variable Finished;
  std::deque<THandOver*> Queue;
  std::atomic<int> Queued{0};  // Queue.size(), readable without the lock

  int WakeFd = -1;  // written once in Initialize, before any worker can use it
  GSource* WakeSource = nullptr;
  std::atomic<std::thread::id> UIThread{};
  std::atomic<int> LiveWorkers{0};
};

// Allocated once and never destroyed: the program may end while workers
// still wait on the lock or the condition variable, and exit() must not tear
// them down under them.
TState& State() {
  static TState* s = new TState;
  return *s;
}

void Wake() {
  TState& s = State();
  if (s.WakeFd < 0) return;
  std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only means that
  // the fd is already readable.
  [[maybe_unused]] ssize_t n = ::write(s.WakeFd, &one, sizeof one);
}

void DrainWake() {
  TState& s = State();
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(s.WakeFd, &count, sizeof count);
}

// A hand-over costs two thread wake-ups when each side sleeps while the
// other works: the reader's next line usually comes within microseconds of
// the UI thread finishing the last one, and the UI thread's append takes a
// few microseconds. So each side first watches briefly for the other before
// it sleeps; that carries apt-get's or tar's lines several times faster.
constexpr auto cSpin = std::chrono::microseconds(100);
// One run of the queue gives GTK (input, layout, drawing) a turn at least
// this often, however fast hand-overs keep coming.
constexpr auto cQueueSlice = std::chrono::milliseconds(10);

template <typename TReady>
bool SpinFor(TReady Ready) {
  const auto until = std::chrono::steady_clock::now() + cSpin;
  do {
    if (Ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return Ready();
}

// Runs queued hand-overs one at a time: each is taken under the lock and run
// without it, so a closure that processes events in a nested loop finds the
// rest of the queue still there for the taking. Returns after a time slice
// when hand-overs keep coming, with a wake-up left for the rest.
void RunQueued() {
  TState& s = State();
  const auto sliceEnd = std::chrono::steady_clock::now() + cQueueSlice;
  bool ranOne = false;
  for (;;) {
    THandOver* h = nullptr;
    {
      std::lock_guard<std::mutex> lk(s.Lock);
      if (!s.Queue.empty()) {
        h = s.Queue.front();
        s.Queue.pop_front();
        s.Queued.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (!h) {
      // A reader that was just served is about to hand over its next line.
      if (ranOne && std::chrono::steady_clock::now() < sliceEnd &&
          SpinFor([&] { return s.Queued.load(std::memory_order_acquire) > 0; }))
        continue;
      return;
    }
    std::exception_ptr error;
    try {
      (*h->Proc)();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lk(s.Lock);
      h->Error = std::move(error);
      h->Done.store(true, std::memory_order_release);
    }
    // h may be gone once Done is set; only the shared condition variable is
    // touched from here on.
    s.Finished.notify_all();
    ranOne = true;
    if (std::chrono::steady_clock::now() >= sliceEnd) {
      if (s.Queued.load(std::memory_order_acquire) > 0) Wake();
      return;
    }
  }
}

bool QueueEmpty() {
  TState& s = State();
  std::lock_guard<std::mutex> lk(s.Lock);
  return s.Queue.empty();
}

// Drains the wake-up first: a hand-over queued while the queue is being run
// comes with a wake-up of its own, so none is left without one.
gboolean OnWake(gint, GIOCondition, gpointer) {
  DrainWake();
  RunQueued();
  return G_SOURCE_CONTINUE;
}

gboolean OnTimeout(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

void TApplication::Initialize() {
  TState& s = State();
  s.UIThread.store(std::this_thread::get_id(), std::memory_order_release);
  if (s.WakeSource) return;
  s.WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.WakeFd < 0) {
    std::perror("eventfd");
    std::abort();
  }
  s.WakeSource = g_unix_fd_source_new(s.WakeFd, G_IO_IN);
  g_source_set_callback(s.WakeSource, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&OnWake)), nullptr,
                        nullptr);
  g_source_set_can_recurse(s.WakeSource, TRUE);
  g_source_set_name(s.WakeSource, "Platform hand-over");
  g_source_attach(s.WakeSource, nullptr);
}

void TApplication::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  g_main_context_wakeup(nullptr);
}

void TApplication::Run() {
  while (!Terminated()) g_main_context_iteration(nullptr, TRUE);
}

void TApplication::ProcessMessages() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Directly too: called inside a running hand-over, the queue may hold one
  // whose wake-up was drained together with the running one's, and no
  // source would fire for it.
  RunQueued();
}

void TApplication::WaitForEvents(int MaxMs) {
  if (!QueueEmpty()) return;
  if (MaxMs <= 0) {
    g_main_context_iteration(nullptr, FALSE);
    return;
  }
  GSource* timeout = g_timeout_source_new(static_cast<guint>(MaxMs));
  g_source_set_callback(timeout, &OnTimeout, nullptr, nullptr);
  g_source_attach(timeout, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
}

bool TApplication::IsUIThread() const {
  return State().UIThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TApplication::HandleException(std::exception_ptr E) {
  if (!E) return;
  try {
    if (OnException) {
      OnException(E);
      return;
    }
  } catch (...) {
    // A failing handler must not take the application down; the original
    // failure is still reported below.
  }
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
  std::fflush(stderr);
}

int TApplication::LiveWorkerThreads() const { return State().LiveWorkers.load(std::memory_order_acquire); }

int TApplication::PendingHandOvers() const {
  TState& s = State();
  std::lock_guard<std::mutex> lk(s.Lock);
  return static_cast<int>(s.Queue.size());
}

void TThread::Synchronize(const TProc& Proc) {
  if (Application.IsUIThread()) {
    Proc();
    return;
  }
  TState& s = State();
  THandOver h;
  h.Proc = &Proc;
  {
    std::lock_guard<std::mutex> lk(s.Lock);
    s.Queue.push_back(&h);
    s.Queued.fetch_add(1, std::memory_order_release);
  }
  Wake();
  if (!SpinFor([&] { return h.Done.load(std::memory_order_acquire); })) {
    std::unique_lock<std::mutex> lk(s.Lock);
    s.Finished.wait(lk, [&] { return h.Done.load(std::memory_order_relaxed); });
  }
  if (h.Error) std::rethrow_exception(h.Error);
}

void TThread::TAnonymousThread::Start() {
  TState& s = State();
  // Counted from here until the body has released everything it holds, so
  // that zero live workers means no worker code runs any more.
  s.LiveWorkers.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([Proc = std::move(FProc)]() mutable {
      try {
        TProc p = std::move(Proc);
        p();
      } catch (...) {
        // A worker ends silently on a failure that it did not handle itself.
      }
      State().LiveWorkers.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (...) {
    s.LiveWorkers.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

}  // namespace Platform

// The application object, worker threads and the blocking hand-over of a
// closure to the UI thread, all on GLib's default main context.
#pragma once

#include <atomic>
#include <exception>
#include <functional>

namespace Platform {

using TProc = std::function<void()>;

class TApplication {
public:
  // Binds the application to the calling thread, which becomes the UI thread,
  // and installs the wake-up source for hand-overs on the default context.
  void Initialize();

  // The terminated flag; safe to read from any thread.
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Sets the flag and makes Run return. Any thread.
  void Terminate();

  // Runs the event loop on the UI thread until Terminate.
  void Run();

  // Runs every pending event and every pending hand-over, then returns.
  // UI thread only; may be called from inside a handed-over closure.
  void ProcessMessages();

  // Sleeps up to MaxMs, but returns at once when a hand-over or another event
  // arrives (the event is dispatched). A hand-over that is already queued
  // makes it return at once without running it: the next ProcessMessages
  // does. UI thread only.
  void WaitForEvents(int MaxMs);

  bool IsUIThread() const;

  // Default handling of a failure that no handler caught: calls OnException
  // when set, else writes the message to standard error. Never raises.
  void HandleException(std::exception_ptr E);
  std::function<void(const std::exception_ptr&)> OnException;

  // Worker threads started through TThread that have not ended yet.
  int LiveWorkerThreads() const;
  // Hand-overs queued by workers and not yet taken by the UI thread.
  int PendingHandOvers() const;

private:
  std::atomic<bool> FTerminated{false};
};

extern TApplication Application;

class TThread {
public:
  // Runs Proc on the UI thread and blocks until it has run there; an
  // exception raised by Proc is raised again here. On the UI thread Proc runs
  // at once.
  static void Synchronize(const TProc& Proc);

  class TAnonymousThread {
  public:
    explicit TAnonymousThread(TProc Proc) : FProc(std::move(Proc)) {}
    // Starts the thread; it ends by itself when Proc returns (an exception
    // that leaves Proc is dropped). Nobody joins it.
    void Start();

  private:
    TProc FProc;
  };
  static TAnonymousThread CreateAnonymousThread(TProc Proc) { return TAnonymousThread(std::move(Proc)); }
};

}  // namespace Platform

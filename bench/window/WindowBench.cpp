// How the log list copes with a flood of lines (a timed program, not a
// test): build with the bench preset and run it on a display, e.g.
//   python3 tests/harness/kvgui.py with-display -- build/bench/bench/window/window_bench
//
// 1. 100,000 AddToLog calls on the UI thread, each selecting its line and
//    asking for it to be scrolled into view, until the window has drawn the
//    newest line.
// 2. 100,000 lines from a worker thread through LogInBackgroundThread while
//    the event loop runs; a 10 ms timer records the longest gap between two
//    of its ticks, i.e. the longest time the loop could not react.
#include "Application.h"
#include "KelvaneFmx.h"
#include "Ombrix.SystemInfo.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int cLines = 100000;

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// Runs the default context until Done() holds.
template <typename TDone>
void PumpUntil(TDone Done) {
  while (!Done()) g_main_context_iteration(nullptr, TRUE);
}

// True when the newest line lies whole inside the visible part of the log.
bool NewestInView(TfmxKelvane& Form) {
  GdkRectangle visible, cell;
  gtk_tree_view_get_visible_rect(Form.lstLog->gobj(), &visible);
  GtkTreePath* path = gtk_tree_path_new_from_indices(Form.LogCount() - 1, -1);
  gtk_tree_view_get_background_area(Form.lstLog->gobj(), path, nullptr, &cell);
  gtk_tree_path_free(path);
  return cell.height > 0 && cell.y >= 0 && cell.y + cell.height <= visible.height;
}

struct TFrames {
  int Draws = 0;
  explicit TFrames(TfmxKelvane& Form) {
    Form.lstLog->signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          ++Draws;
          return false;
        },
        true);
  }
};

// A 10 ms timer on the event loop that notes its longest gap.
struct TStallMeter {
  Clock::time_point Last = Clock::now();
  Clock::duration Longest{};
  int Ticks = 0;
  guint Source = g_timeout_add(10, &TStallMeter::Tick, this);
  ~TStallMeter() { g_source_remove(Source); }
  static gboolean Tick(gpointer Self) {
    auto* m = static_cast<TStallMeter*>(Self);
    auto now = Clock::now();
    m->Longest = std::max(m->Longest, now - m->Last);
    m->Last = now;
    ++m->Ticks;
    return G_SOURCE_CONTINUE;
  }
};

std::unique_ptr<TfmxKelvane> ShownWindow(TFrames*& Frames) {
  auto form = TfmxKelvane::Create();
  Frames = new TFrames(*form);
  form->show();
  PumpUntil([&] { return Frames->Draws > 0; });
  return form;
}

void BenchUIThread() {
  TFrames* frames = nullptr;
  auto form = ShownWindow(frames);
  auto start = Clock::now();
  for (int i = 0; i < cLines; ++i) form->AddToLog("Get:" + std::to_string(i) + " http://deb.example/ bookworm/main amd64 package");
  auto appended = Clock::now();
  frames->Draws = 0;
  PumpUntil([&] { return frames->Draws > 0; });
  auto drawn = Clock::now();
  std::printf("AddToLog on the UI thread, %d lines: %.0f ms until the newest line was drawn "
              "(appending %.0f ms, %.2f us a line); newest line selected and in view: %s\n",
              cLines, Ms(drawn - start), Ms(appended - start), Ms(appended - start) * 1000 / cLines,
              NewestInView(*form) ? "yes" : "NO");
  form->hide();
  delete frames;
}

void BenchWorker() {
  TFrames* frames = nullptr;
  auto form = ShownWindow(frames);
  frames->Draws = 0;
  std::atomic<bool> done{false};
  TStallMeter meter;
  auto start = Clock::now();
  std::thread worker([&] {
    for (int i = 0; i < cLines; ++i)
      form->LogInBackgroundThread("Get:" + std::to_string(i) + " http://deb.example/ bookworm/main amd64 package");
    done = true;
  });
  PumpUntil([&] { return done.load(); });
  auto end = Clock::now();
  worker.join();
  int drawsWhileArriving = frames->Draws;
  frames->Draws = 0;
  PumpUntil([&] { return frames->Draws > 0; });
  std::printf("LogInBackgroundThread from a worker, %d lines: %.0f ms in all (%.2f us a line); "
              "longest event-loop stall %.1f ms (timer every 10 ms, %d ticks); %d frames drawn meanwhile; "
              "newest line selected and in view: %s\n",
              cLines, Ms(end - start), Ms(end - start) * 1000 / cLines, Ms(meter.Longest), meter.Ticks,
              drawsWhileArriving, NewestInView(*form) ? "yes" : "NO");
  form->hide();
  delete frames;
}

}  // namespace

int main() {
  if (!KelvaneFmx::StartUp()) {
    std::fprintf(stderr, "window_bench needs a display (see the head of WindowBench.cpp)\n");
    return 1;
  }
  BenchUIThread();
  BenchWorker();
  KelvaneFmx::ShutDown();
  return 0;
}

/*
 * Helpers shared by the window tests pump the GLib main loop until a condition holds or a widget
 * draws, and a fixture fixes the static system facts of TOmbrixSystemInfo for each test. SetUp
 * saves the facts, sets fixed values and clears Failures. TearDown puts the saved facts back and
 * handles pending events. MakeWindow creates the form and, if asked, shows it and waits for its
 * first draw. main starts the toolkit once and routes exceptions from the default handling into
 * Failures.
 */
#include "WindowTestSupport.h"

#include "Application.h"
#include "Ombrix.IOUtils.h"

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace WindowTest {

// Filled by main's exception handler. Cleared in each SetUp.
std::vector<std::string> Failures;

bool PumpUntil(const std::function<bool()>& Done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A non-blocking pass that dispatched nothing is followed by a 1 ms sleep, so waiting does not
    // spin. Done is checked first, so a condition already true returns at once.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PumpPending() {
  // This handles only what is ready now, not timers due later.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool PumpUntilDrawn(Gtk::Widget& Widget, const std::function<void()>& Cause) {
  int draws = 0;
  auto counter = Widget.signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        ++draws;
        return false;
      },
      true);
  // Cause runs after the counter is connected, so a draw it triggers is counted. The counter is
  // disconnected before draws goes out of scope.
  Cause();
  const bool drawn = PumpUntil([&] { return draws > 0; });
  counter.disconnect();
  return drawn;
}

std::vector<std::string> Lines(const Platform::TStringList* List) {
  if (!List) return {};
  return List->Lines();
}

// The initialisers read the facts when SetUp creates this object, before overwriting them.
struct WindowFixture::TSaved {
  std::uint32_t UID = TOmbrixSystemInfo::FUID;
  bool Root = TOmbrixSystemInfo::FRunWithRootRights;
  std::string UserName = TOmbrixSystemInfo::FUserName;
  TOmbrixSystemInfo::TDistribution Distribution = TOmbrixSystemInfo::FDistribution;
  std::string Language = TOmbrixSystemInfo::FLanguage;
  std::string Region = TOmbrixSystemInfo::FRegion;
  std::string EncodingStr = TOmbrixSystemInfo::FEncodingStr;
};

void WindowFixture::SetUp() {
  using SI = TOmbrixSystemInfo;
  FSaved = std::make_shared<TSaved>();
  SI::FUID = 1000;
  SI::FRunWithRootRights = false;
  SI::FUserName = "kvtest";
  SI::FDistribution.Kind = SI::TDistributionKind::Debian;
  SI::FDistribution.Release = 12;
  SI::FDistribution.PrettyName = cPrettyName;
  SI::FLanguage = "en";
  SI::FRegion = "US";
  SI::FEncodingStr = "UTF-8";
  Failures.clear();
}

void WindowFixture::TearDown() {
  using SI = TOmbrixSystemInfo;
  SI::FUID = FSaved->UID;
  SI::FRunWithRootRights = FSaved->Root;
  SI::FUserName = FSaved->UserName;
  SI::FDistribution = FSaved->Distribution;
  SI::FLanguage = FSaved->Language;
  SI::FRegion = FSaved->Region;
  SI::FEncodingStr = FSaved->EncodingStr;
  // Events queued by the test are handled here, so they do not spill into the next test.
  PumpPending();
}

std::unique_ptr<TfmxKelvane> WindowFixture::MakeWindow(bool Show) {
  std::unique_ptr<TfmxKelvane> form = TfmxKelvane::Create();
  if (Show) {
    // EXPECT, not ASSERT, because this function returns a value. The form is returned even if it
    // never drew.
    EXPECT_TRUE(PumpUntilDrawn(*form, [&] { form->show(); })) << "the window was never drawn";
  }
  return form;
}

}  // namespace WindowTest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs neither a display nor the facts.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!KelvaneFmx::StartUp()) {
    std::fprintf(stderr, "the window tests need a display (run them through kvgui.py with-display)\n");
    return 1;
  }
  Platform::Application.OnException = [](const std::exception_ptr& E) {
    WindowTest::Failures.push_back(Platform::ExceptionMessage(E));
  };
  int status = RUN_ALL_TESTS();
  KelvaneFmx::ShutDown();
  return status;
}

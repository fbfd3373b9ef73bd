// Shared pieces of the window tests: the facts every test starts from, the
// failures the default handling received, and waiting on the real event loop.
#pragma once

#include "KelvaneFmx.h"
#include "Ombrix.SystemInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Read access to the window's private state.
struct TfmxKelvaneInspector {
  static const Platform::TStringList* InstalledPackages(const TfmxKelvane& F) { return F.fInstalledPackages.get(); }
  static const Platform::TStringList* Required4FMXLinux(const TfmxKelvane& F) { return F.fRequiredPackages4FMXLinux.get(); }
  static const Platform::TStringList* RequiredGTKBroadway(const TfmxKelvane& F) {
    return F.fRequiredPackagesGTKBrowadway.get();
  }
  static const Platform::TStringList* PackageToInstall(const TfmxKelvane& F) { return F.fPackageToInstall.get(); }
  static bool Extracted(const TfmxKelvane& F) { return F.fPAServerExtracted; }
  static bool ExtractFailed(const TfmxKelvane& F) { return F.fPAServerExtractFailed; }
  static const std::string& DownloadedPA(const TfmxKelvane& F) { return F.fDownloadedPA; }
};

namespace WindowTest {

// Messages that reached the default failure handling, oldest first.
extern std::vector<std::string> Failures;

// Runs the default context until Done() holds; false when it did not come
// within a generous bound (only a broken program gets there).
bool PumpUntil(const std::function<bool()>& Done);
// Runs whatever is pending now.
void PumpPending();
// Does Cause (a show, a queue_draw) and runs the default context until the
// widget has been drawn; false when it never was.
bool PumpUntilDrawn(Gtk::Widget& Widget, const std::function<void()>& Cause);

std::vector<std::string> Lines(const Platform::TStringList* List);

// Every test starts from the same made-up machine in user mode and gets the
// real facts back afterwards.
class WindowFixture : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the window (FormCreate runs), optionally shown and drawn once.
  std::unique_ptr<TfmxKelvane> MakeWindow(bool Show = false);

  static constexpr const char* cPrettyName = "Testix GNU/Linux 7 (fixture)";

private:
  struct TSaved;
  std::shared_ptr<TSaved> FSaved;
};

}  // namespace WindowTest

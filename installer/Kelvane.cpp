// Program entry: system facts, application object, GTK, the window, the
// event loop, and the tidy end.
#include "Application.h"
#include "KelvaneFmx.h"
#include "Ombrix.IOUtils.h"
#include "Ombrix.SystemInfo.h"

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

namespace {

// A worker thread (a download, say) may still run at the end; no static
// destructor may run under it, so the program then leaves at once.
[[noreturn]] void EndProgram(int Status) {
  if (Platform::Application.LiveWorkerThreads() > 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(Status);
  }
  std::exit(Status);
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  try {
    TOmbrixSystemInfo::Initialize();
    Platform::Application.Initialize();
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "Kelvane: cannot open the display; a graphical session is needed.\n");
      return 1;
    }
    Gtk::Main::init_gtkmm_internals();
    Platform::Application.OnException = &KelvaneFmx::ShowFailureDialog;
    {
      std::unique_ptr<TfmxKelvane> form = TfmxKelvane::Create();
      form->show();
      Platform::Application.Run();
      form.reset();
    }
    // A worker still running (a download, say) reads the system facts: they
    // are released only when none is left.
    if (Platform::Application.LiveWorkerThreads() > 0) EndProgram(0);
    TOmbrixPath::Finalize();
    TOmbrixSystemInfo::Finalize();
  } catch (...) {
    std::fprintf(stderr, "Kelvane: unhandled failure: %s\n",
                 KelvaneFmx::FailureMessage(std::current_exception()).c_str());
    EndProgram(1);
  }
  EndProgram(0);
}

// Program entry: system facts, application object, GTK, the window, the
// event loop, and the tidy end.
#include "Application.h"
#include "KelvaneFmx.h"
#include "SysUtils.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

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

// The first of the signals below that arrived, or 0.
int gEndingSignal = 0;

// Logging out, kill, Ctrl+C and a closed terminal take the window manager's
// road: the log is saved and no command line with root rights is left
// running unseen. GLib runs this on the UI thread, between events.
gboolean OnEndingSignal(gpointer Signal) {
  const int signal = GPOINTER_TO_INT(Signal);
  if (gEndingSignal == 0) gEndingSignal = signal;
  if (fmxKelvane) TfmxKelvane::Guarded([signal] { fmxKelvane->CloseOnSignal(signal); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  try {
    if (!KelvaneFmx::StartUp()) {
      std::fprintf(stderr, "Kelvane: cannot open the display; a graphical session is needed.\n");
      return 1;
    }
    Platform::Application.OnException = &KelvaneFmx::ShowFailureDialog;
    {
      std::unique_ptr<TfmxKelvane> form = TfmxKelvane::Create();
      for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, &OnEndingSignal, GINT_TO_POINTER(signal));
      form->show();
      Platform::Application.Run();
      form.reset();
    }
    // Ended by a signal, the program says so the way the shell would.
    const int status = gEndingSignal ? 128 + gEndingSignal : 0;
    // A worker still running (a download, say) reads the system facts: they
    // are released only when none is left.
    if (Platform::Application.LiveWorkerThreads() > 0) EndProgram(status);
    KelvaneFmx::ShutDown();
    EndProgram(status);
  } catch (...) {
    std::fprintf(stderr, "Kelvane: unhandled failure: %s\n",
                 Platform::ExceptionMessage(std::current_exception()).c_str());
    EndProgram(1);
  }
}

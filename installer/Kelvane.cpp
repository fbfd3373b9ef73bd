// Program entry: system facts, application object, GTK, the window, the
// event loop, and the tidy end.
#include "Application.h"
#include "KelvaneFmx.h"
#include "SysUtils.h"

#include <unistd.h>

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
      KelvaneFmx::CatchEndingSignals();
      form->show();
      Platform::Application.Run();
      form.reset();
    }
    // Ended by a signal, the program says so the way the shell would.
    const int signal = KelvaneFmx::EndingSignal();
    const int status = signal ? 128 + signal : 0;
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

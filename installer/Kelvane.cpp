// Program entry: system facts, application object, GTK, the window, the
// event loop, and the tidy end.
#include "Application.h"
#include "KelvaneFmx.h"
#include "SysUtils.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// A worker thread (a download, say) may still run at the end; no static
// destructor may run under it, so the program then leaves at once.
[[noreturn]] void EndProgram(int ExitStatus) {
  if (Platform::Application.LiveWorkerThreads() > 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(ExitStatus);
  }
  std::exit(ExitStatus);
}

// Started with standard input, output or error closed, the program would
// hand 0, 1 or 2 to the first file it opens (its X connection, say), and
// what it says on standard error would go there. /dev/null takes their
// place; open gives the lowest free number.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0) return;
}

XIOErrorHandler gToolkitsDisplayLost = nullptr;

// Xlib calls this on the UI thread when the connection to the display is
// gone, and ends the program if it returns; GTK's own handler ends it at
// once. Either way no close runs: this one first does what a close must not
// leave undone. Another call into X from here would come back here.
int OnDisplayLost(Display* Connection) {
  static bool once = false;
  if (!std::exchange(once, true) && fmxKelvane) fmxKelvane->DisplayLost();
  if (gToolkitsDisplayLost) gToolkitsDisplayLost(Connection);  // says so, and ends
  ::_exit(1);
}

// From here on a display that goes away (its server ends) ends the program
// through TfmxKelvane::DisplayLost. Wayland's GDK gives no such hook; there
// the log is on disk line by line from the Install click on.
void CatchLostDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) gToolkitsDisplayLost = ::XSetIOErrorHandler(&OnDisplayLost);
}

}  // namespace

int main() {
  OpenClosedStandardDescriptors();
  try {
    if (!KelvaneFmx::StartUp()) {
      std::fprintf(stderr, "Kelvane: cannot open the display; a graphical session is needed.\n");
      return 1;
    }
    Platform::Application.OnException = &KelvaneFmx::ShowFailureDialog;
    {
      std::unique_ptr<TfmxKelvane> form = TfmxKelvane::Create();
      KelvaneFmx::CatchEndingSignals();
      CatchLostDisplay();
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

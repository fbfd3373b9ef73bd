// Closing: the Close step, the requests to close (Close, the window manager,
// signals), the wait for command lines with root rights, and the log file.
#include "KelvaneFmx.h"

#include "Application.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.SystemInfo.h"
#include "SysUtils.h"

#include <utility>

using Platform::TStringList;
using namespace KelvaneFmx;

// ---- command lines with root rights, and closing while they run -------------------

void TfmxKelvane::RunWithRootRights(const std::function<void(const TOmbrixCmdLine::TOnCommandTerminated&)>& Start) {
  // The run's end callback is called once more when it raises; the run
  // itself ended at the first call.
  auto ended = std::make_shared<bool>(false);
  TKelvaneInstallStatePtr state = fInstallState;
  auto onEnded = [state, ended](bool, const std::string&) {
    if (std::exchange(*ended, true)) return;
    if (TfmxKelvane* window = state->Window) window->RootRunEnded();
  };
  ++fRootRunsActive;
  try {
    Start(onEnded);
  } catch (...) {
    onEnded(false, {});
    throw;
  }
}

void TfmxKelvane::RootRunEnded() {
  --fRootRunsActive;
  if (fRootRunsActive > 0 || fCloseRequest == TCloseRequest::None) return;
  // The close goes on after the callback that brought the run's end has
  // logged it and returned.
  TKelvaneInstallStatePtr state = fInstallState;
  Glib::signal_idle().connect_once([state] {
    if (TfmxKelvane* window = state->Window) window->GoOnClosing();
  });
}

bool TfmxKelvane::CloseWaitsForRootRuns(TCloseRequest Request) {
  if (fRootRunsActive == 0) return false;
  if (fCloseRequest == TCloseRequest::None)
    AddToLog("Closing waits for the command line with root rights to end");
  // Close asks for the script too; the window manager's close alone does not
  // take that back.
  if (fCloseRequest != TCloseRequest::Button) fCloseRequest = Request;
  return true;
}

void TfmxKelvane::GoOnClosing() {
  const TCloseRequest request = std::exchange(fCloseRequest, TCloseRequest::None);
  if (request == TCloseRequest::Button) Guarded([this] { btnCloseClick(); });
  if (request == TCloseRequest::WindowManager) Guarded([this] { Close(); });
}

void TfmxKelvane::CloseFromOutside() {
  fInstallState->Closing = true;
  if (CloseWaitsForRootRuns(TCloseRequest::WindowManager)) return;
  Guarded([this] { Close(); });
}

void TfmxKelvane::CloseOnSignal(int) {
  if (fClosed) return;
  if (fInClose) {
    // The log is saved; Close's dialog only says where. Nobody may be there
    // to answer it (a terminal's Ctrl+C, a session that ends).
    DismissFailureDialog();
    return;
  }
  if (std::exchange(fSignalled, true) && fCloseRequest != TCloseRequest::None) {
    // Asked twice: the person wants out now. The log says what is left
    // behind.
    AddToLog("Closing without waiting: the command line with root rights still runs");
    fCloseRequest = TCloseRequest::None;
    Guarded([this] { Close(); });
    return;
  }
  CloseFromOutside();
}


// ---- Close step and log file ---------------------------------------------------------

void TfmxKelvane::LogTerminationLine(bool IsCommand, const std::string& Line) {
  AddToLog((IsCommand ? ">BF " : "<BF ") + Line);
}

void TfmxKelvane::btnCloseClick() {
  using TOption = TOmbrixCmdLine::TCmdOption;
  // A click that waited while the script ran must not run it again.
  if (fClosed || fInClose) return;
  try {
    if (TOmbrixSystemInfo::FRunWithRootRights) {
      Close();
      return;
    }
    fInstallState->Closing = true;
    if (CloseWaitsForRootRuns(TCloseRequest::Button)) return;
    bool ended = TOmbrixCmdLine::ExecuteBashFileSynch(
        cCloseScript, [this](bool IsCommand, const std::string& Line) { LogTerminationLine(IsCommand, Line); },
        {TOption::RunWithRootPrivileges, TOption::CatchStdError});
    if (ended) Close();
  } catch (const EOmbrixCmdLine& e) {
    AddToLog("Termination step failed: " + e.Message());
  }
}

void TfmxKelvane::FormClose() {
  if (!Platform::DirectoryExists(cLogFolder)) Platform::ForceDirectories(cLogFolder);
  const std::string stamp = Platform::FormatDateTime("yymmdd-hhnnss", Platform::Now());
  const std::string fileName = std::string(cLogFilePrefix) + stamp + ".log";
  TStringList log;
  for (std::string& line : LogLines()) log.Add(std::move(line));
  try {
    log.SaveToFile(fileName, true);
    fLogSaved = true;
  } catch (const Platform::EInOutError& e) {
    // A log folder the user cannot write (one that an earlier run with root
    // rights made, say) would keep the window open for good, and the log
    // would be lost with it: the log goes where the user can always write.
    const std::string folder = Platform::IncludeTrailingSlashJoin(g_get_user_state_dir(), "kelvane");
    const std::string fallback = folder + "/install" + stamp + ".log";
    try {
      g_mkdir_with_parents(folder.c_str(), 0700);
      log.SaveToFile(fallback, true);
    } catch (const Platform::EInOutError& f) {
      throw Platform::EInOutError(e.Message() + "\nSaving the log to " + fallback + " failed too: " + f.Message());
    }
    // Before the dialog: its own event loop lets workers log on.
    fLogSaved = true;
    HandleFailure(
        std::make_exception_ptr(Platform::EInOutError(e.Message() + "\nThe log was saved to " + fallback + " instead.")));
  }
}

void TfmxKelvane::Close() {
  // The wait loop and FormClose's dialog go on handling events after a
  // close has begun: a second request finds it running or done.
  if (fInClose || fClosed) return;
  fInstallState->Closing = true;
  fInClose = true;
  try {
    FormClose();
  } catch (...) {
    fInClose = false;
    throw;
  }
  fInClose = false;
  fClosed = true;
  hide();
  Platform::Application.Terminate();
  // A failure dialog from before the close would keep its loop running.
  DismissFailureDialog();
}

bool TfmxKelvane::on_delete_event(GdkEventAny*) {
  // The window closes by Close alone, so a log that cannot be saved anywhere
  // keeps it open; so does a command line that still runs with root rights.
  CloseFromOutside();
  return true;
}


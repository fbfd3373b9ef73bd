// Closing: the requests to close (Close, the window manager, signals), the
// wait for command lines with root rights, the Close step and the log file.
//
// A close may wait a long time (for a package run with root rights, for the
// password of Close's own script), and a session that ends sends SIGTERM and
// SIGKILL a little later: so the log file is written at the first request to
// close and every line logged after it is added to it at once. Nobody may be
// there to answer a dialog once a signal has come, so a close that a signal
// began shows none.
#include "KelvaneFmx.h"

#include "Application.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.SystemInfo.h"
#include "SysUtils.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

using namespace KelvaneFmx;

// ---- signals -------------------------------------------------------------------------

namespace {

// The first ending signal that arrived, set in the handler itself: a signal
// that comes while the UI thread is busy (Close's script, say) counts even
// when the window closes before the event loop gets to it.
std::atomic<int> gEndingSignal{0};
// The handler's way to the event loop: one byte per signal.
int gSignalPipe[2] = {-1, -1};

void OnEndingSignal(int Signal) {
  const int saved = errno;
  int none = 0;
  gEndingSignal.compare_exchange_strong(none, Signal);
  const unsigned char byte = static_cast<unsigned char>(Signal);
  [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// On the UI thread, between events (also those of a dialog's own loop).
gboolean DispatchEndingSignals(gint Fd, GIOCondition, gpointer) {
  unsigned char signals[16];
  const ssize_t n = ::read(Fd, signals, sizeof signals);
  for (ssize_t i = 0; i < n; ++i) {
    const int signal = signals[i];
    if (fmxKelvane) TfmxKelvane::Guarded([signal] { fmxKelvane->CloseOnSignal(signal); });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void KelvaneFmx::CatchEndingSignals() {
  if (gSignalPipe[0] >= 0) return;
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw Platform::Exception(std::string("Cannot watch for signals: ") + std::strerror(errno));
  g_unix_fd_add(gSignalPipe[0], G_IO_IN, &DispatchEndingSignals, nullptr);
  struct sigaction action{};
  action.sa_handler = &OnEndingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int KelvaneFmx::EndingSignal() { return gEndingSignal.load(); }

// ---- a display that goes away ----------------------------------------------------------

void TfmxKelvane::DisplayLost() {
  fDisplayLost = true;
  fInstallState->Closing = true;
  AddToLog(fRootRunsActive > 0 ? "Display lost: the program ends; the command line with root rights still runs"
                               : "Display lost: the program ends");
  if (TOmbrixCmdLine::StopRunsWithoutRootRights() > 0) AddToLog("Extraction stopped: the window is closing");
  try {
    SaveLogFile();
  } catch (const Platform::EInOutError& e) {
    SayFailureOnce(e.Message());
  }
  fInstallState->RemovePrivateFolder();
}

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
  BeginClosing();
  const TCloseRequest request = std::exchange(fCloseRequest, TCloseRequest::None);
  if (request == TCloseRequest::Button) Guarded([this] { btnCloseClick(); });
  if (request == TCloseRequest::WindowManager) Guarded([this] { Close(); });
}

void TfmxKelvane::CloseFromOutside() {
  BeginClosing();
  if (CloseWaitsForRootRuns(TCloseRequest::WindowManager)) return;
  Guarded([this] { Close(); });
}

void TfmxKelvane::CloseOnSignal(int) {
  if (fClosed) return;
  if (fInClose) {
    // The log is saved; a dialog of the close only says where. Nobody may be
    // there to answer it (a terminal's Ctrl+C, a session that ends).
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


// ---- Close step -------------------------------------------------------------------------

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
    BeginClosing();
    if (CloseWaitsForRootRuns(TCloseRequest::Button)) return;
    bool ended = TOmbrixCmdLine::ExecuteBashFileSynch(
        cCloseScript, [this](bool IsCommand, const std::string& Line) { LogTerminationLine(IsCommand, Line); },
        {TOption::RunWithRootPrivileges, TOption::CatchStdError});
    if (ended) Close();
  } catch (const EOmbrixCmdLine& e) {
    AddToLog("Termination step failed: " + e.Message());
  }
}

void TfmxKelvane::Close() {
  // The wait loop and a dialog of the close go on handling events after a
  // close has begun: a second request finds it running or done.
  if (fInClose || fClosed) return;
  BeginClosing();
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

// ---- the log file -----------------------------------------------------------------------

namespace {

// The user's state folder by the XDG rules, which ignore a relative path:
// XDG_STATE_HOME, else .local/state in HOME; a HOME that is relative or
// unset gives way to the home folder of the password database.
std::string UserStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  std::string folder = home && home[0] == '/' ? home : "";
  if (folder.empty()) {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry && entry->pw_dir && entry->pw_dir[0] == '/') folder = entry->pw_dir;
  }
  // With no home folder at all, the root folder: no user can write there,
  // so the failure says so instead of saving somewhere by chance.
  return Platform::IncludeTrailingSlashJoin(folder.empty() ? "/" : folder, ".local/state");
}

// What a log file begins with: UTF-8's byte-order mark, with its first line.
constexpr const char* cBOM = "\xEF\xBB\xBF";

// The log's lines as its file holds them, each ended by a line feed.
std::string LogText(const std::vector<std::string>& Lines) {
  std::string text;
  for (const std::string& line : Lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

void TfmxKelvane::BeginClosing() {
  fInstallState->Closing = true;
  fLogFileMoveTried = false;
  // An extraction still running is of no use any more, and nothing of the
  // user's may go on after the program.
  if (TOmbrixCmdLine::StopRunsWithoutRootRights() > 0) AddToLog("Extraction stopped: the window is closing");
  try {
    SaveLogFile();
  } catch (const Platform::EInOutError& e) {
    // Tried again whenever the close goes on, and at its end, which reports
    // it as its own failure.
    SayFailureOnce(e.Message());
  }
}

void TfmxKelvane::SaveLogFile() {
  // The close has written it for good: a request that the window manager
  // still delivers afterwards must not make a second file.
  if (fLogSaved) return;
  if (!fLogFile)
    OpenLogFile();
  else if (!CatchUpLogFile() && !fLogFileInFallback && !fLogFileMoveTried)
    MoveLogFileToFallback(fLogFileError);
  if (!fLogFile || fLogFileHeld < fLogText.size()) throw Platform::EInOutError(LogFileFailure());
}

void TfmxKelvane::OpenLogFile() {
  // One run of the program, one stamp: the time of the Install click, or of
  // the first request to close. The file never takes the place of
  // another's, a second run's of the same second included: that one goes on
  // as "-2", "-3", ...
  if (fLogFileStamp.empty()) fLogFileStamp = Platform::FormatDateTime("yymmdd-hhnnss", Platform::Now());
  const std::string fileName = std::string(cLogFilePrefix) + fLogFileStamp + ".log";
  try {
    if (!Platform::DirectoryExists(cLogFolder)) Platform::ForceDirectories(cLogFolder);
    fLogFile = std::make_unique<Platform::TNewFile>(fileName);
    fLogFileHeld = 0;
  } catch (const Platform::EInOutError& e) {
    // A log folder the user cannot write (one that an earlier run with root
    // rights made, say) would keep the window open for good, and the log
    // would be lost with it: the log goes where the user can always write.
    MoveLogFileToFallback(e.Message());
    return;
  }
  if (!CatchUpLogFile()) MoveLogFileToFallback(fLogFileError);
}

bool TfmxKelvane::MoveLogFileToFallback(const std::string& Reason) {
  fLogFileMoveTried = true;
  const std::string folder = Platform::IncludeTrailingSlashJoin(UserStateFolder(), "kelvane");
  std::string fallback = folder + "/install" + fLogFileStamp + ".log";
  try {
    // Its own reason when the folder cannot be made: the file's would only
    // say that its folder is missing.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
      throw Platform::EInOutError("Cannot create folder \"" + folder + "\". " + std::strerror(errno));
    auto file = std::make_unique<Platform::TNewFile>(fallback);
    fallback = file->FileName();
    try {
      // All of it or nothing: the file that holds the start of the log
      // stays the log's file until one holds the whole.
      file->Append(fLogText.empty() ? "" : cBOM + LogText(fLogText));
    } catch (const Platform::EInOutError&) {
      // Made here a moment ago, in the user's own folder, and empty.
      ::unlink(fallback.c_str());
      throw;
    }
    fLogFile = std::move(file);
    fLogFileHeld = fLogText.size();
    fLogFileInFallback = true;
    fLogFileFallbackReason = Reason;
    fLogFileError.clear();
    fFallbackFailure.clear();
    return true;
  } catch (const Platform::EInOutError& f) {
    fLogFileError = Reason;
    fFallbackFailure = "Saving the log to " + fallback + " failed too: " + f.Message();
    SayFailureOnce(LogFileFailure());
    return false;
  }
}

bool TfmxKelvane::CatchUpLogFile() {
  try {
    std::string piece;
    for (; fLogFileHeld < fLogText.size(); ++fLogFileHeld) {
      piece.assign(fLogFileHeld > 0 ? "" : cBOM);
      piece += fLogText[fLogFileHeld];
      piece += '\n';
      fLogFile->Append(piece);
    }
    return true;
  } catch (const Platform::EInOutError& e) {
    fLogFileError = e.Message();
    return false;
  }
}

std::string TfmxKelvane::LogFileFailure() const {
  std::string text = fLogFileError;
  if (!fFallbackFailure.empty()) text += "\n" + fFallbackFailure;
  if (fLogFile && fLogFileHeld > 0) text += "\n" + fLogFile->FileName() + " holds the log up to where its disk filled.";
  return text;
}

void TfmxKelvane::AddToLogFile() {
  if (!fLogFile || CatchUpLogFile()) return;
  // Its disk is full, say: the whole log moves at once, so that a SIGKILL
  // now (a session's end) loses nothing that the window shows. When it
  // cannot, the file takes what fits from now on, and every request to
  // close tries the move again.
  if (!fLogFileInFallback && !fLogFileMoveTried) MoveLogFileToFallback(fLogFileError);
}

void TfmxKelvane::FormClose() {
  const bool nobodyThere = EndingSignal() != 0;
  try {
    SaveLogFile();
  } catch (const Platform::EInOutError& e) {
    if (!nobodyThere) throw;
    // Nobody can choose to try again: the log goes where someone may still
    // read it.
    SayFailureOnce(e.Message());
    SayOnStandardError("the log follows.");
    std::fputs(LogText(fLogText).c_str(), stderr);
    std::fflush(stderr);
    fLogFile.reset();
    fLogSaved = true;
    return;
  }
  const std::string fileName = fLogFile->FileName();
  fLogFile.reset();
  // From here on the window takes no lines: the file holds what it shows.
  // Before the dialog: its own event loop lets workers log on.
  fLogSaved = true;
  if (fLogFileFallbackReason.empty()) return;
  const std::string notice = fLogFileFallbackReason + "\nThe log was saved to " + fileName + " instead.";
  if (nobodyThere) {
    SayOnStandardError(notice);
    return;
  }
  HandleFailure(std::make_exception_ptr(Platform::EInOutError(notice)));
}

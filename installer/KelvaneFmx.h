// The installer window: its controls, the log list with its two ways of
// appending, the log header, the Close step and the log file.
#pragma once

#include "Classes.h"
#include "Ombrix.CmdLine.h"

#include <gtkmm.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TfmxKelvane;

namespace KelvaneFmx {

// The two web links. The installer's maker has no site of its own, so the
// logo leads to the vendor's documentation of the server.
inline constexpr const char* cVendorSite = "https://www.embarcadero.com";
inline constexpr const char* cServerDocumentation =
    "https://docwiki.embarcadero.com/RADStudio/en/PAServer,_the_Platform_Assistant_Server_Application";

// The tool tip of the address label; its lines end with CR LF.
inline constexpr const char* cIPv4Hint =
    "IPv4 Address of PAServer:\r\nYou need this information to \r\nsetup the connection in the \r\n"
    "profile manager of the target \r\nplatform.";

inline constexpr const char* cDelphiVersion = "Delphi 13.0";
inline constexpr const char* cCloseScript = "/usr/local/share/paserver37/update-desktop.sh";
inline constexpr const char* cLogFolder = "/usr/local/share/paserver37/logs";
inline constexpr const char* cLogFilePrefix = "/usr/local/share/paserver37/logs/install";

// The server road: what the archive holds, where its programs go, and the
// prepared desktop entry.
inline constexpr const char* cArchiveName = "LinuxPAServer37.0.tar.gz";
inline constexpr const char* cExtractedFolderName = "PAServer-37.0";
inline constexpr const char* cTargetFolder = "/usr/local/bin/PAServer-37/";
inline constexpr const char* cServerProgram = "/usr/local/bin/PAServer-37/paserver";
inline constexpr const char* cConsoleProgram = "/usr/local/bin/PAServer-37/paconsole";
inline constexpr const char* cDesktopFileSource = "/usr/local/share/paserver37/PAServer37.desktop.final";
inline constexpr const char* cDesktopFileName = "PAServer37.desktop";

inline constexpr const char* cRequiredPackages4FMXLinux =
    "libglu1-mesa,libgtk-3-common,libgstreamer1.0,libgstreamer-plugins-base1.0";
inline constexpr const char* cRequiredPackagesGTKBroadway = "xorg,libosmesa-dev,libgtk-3-bin";

// Where the GResource bundle puts the layout, the style and the pictures.
inline constexpr const char* cResourcePath = "/org/kelvane/installer/";

// The program's start before any window exists: the user's locale, the
// system facts, the application object on this thread (which becomes the UI
// thread), GTK and gtkmm. False when no display can be opened. Each caller
// installs its own Platform::Application.OnException afterwards.
bool StartUp();
// The tidy end after the event loop: the user-folder cache and the facts.
// Only when no worker thread is left, for workers read the facts.
void ShutDown();

// The default handling of a failure that no handler caught, as the program
// installs it as Platform::Application.OnException: the message goes to
// standard error and into a modal error dialog; the program goes on.
void ShowFailureDialog(const std::exception_ptr& E);
// Text on standard error, "Kelvane: " in front and a line feed behind,
// written at once: for what the window cannot show or nobody may read there.
void SayOnStandardError(std::string_view Text);
// The same, once per text: a failure that every try of a close meets again
// is said the first time.
void SayFailureOnce(const std::string& Text);

// Ends the error dialog that ShowFailureDialog shows, if one is up: the
// program is ending and nobody need answer it.
void DismissFailureDialog();

// From here on SIGTERM, SIGINT and SIGHUP (logging out, kill, Ctrl+C, a
// closed terminal) close the window the way the window manager does,
// through TfmxKelvane::CloseOnSignal. UI thread.
void CatchEndingSignals();
// The first of those signals that arrived, or 0: the program then ends with
// 128 plus its number, the way the shell reports it.
int EndingSignal();

}  // namespace KelvaneFmx

// What an installation shares with the threads it starts. A download thread
// may still run when the window is gone, so it holds this by shared_ptr;
// Window is set and cleared on the UI thread only, and anything a worker
// hands over to the UI thread must look at it there before touching the
// window.
struct TKelvaneInstallState {
  std::string PrivateFolder;                       // made for this installation alone (mode 0700)
  std::string DownloadedPA;                        // set before the download thread starts
  std::atomic<bool> PAServerExtracted{false};      // the server programs are copied
  std::atomic<bool> PAServerExtractFailed{false};  // download, extraction or copy failed
  // The window was asked to close: from then on nothing new starts.
  std::atomic<bool> Closing{false};
  TfmxKelvane* Window = nullptr;
  // The package list of a package-manager run that may outlast the window:
  // the run reads it once more when it ends.
  std::unique_ptr<Platform::TStringList> PackagesOfRun;

  // Nothing of the download is left once the server road has ended, however
  // it ended, nor once the window is gone. Any thread; the first call
  // removes the folder.
  void RemovePrivateFolder();
  std::atomic<bool> PrivateFolderRemoved{false};
};
using TKelvaneInstallStatePtr = std::shared_ptr<TKelvaneInstallState>;

class TfmxKelvane : public Gtk::Window {
public:
  // Builds the window from the compiled-in layout and runs FormCreate (a
  // failure there goes to the default handling). Sets fmxKelvane.
  static std::unique_ptr<TfmxKelvane> Create();

  TfmxKelvane(BaseObjectType* CObject, const Glib::RefPtr<Gtk::Builder>& Builder);
  ~TfmxKelvane() override;

  // ---- handlers; each raises what it does not catch itself ----
  void FormCreate();
  void FormShow();  // runs by itself the first time the window is shown
  void FormDestroy();
  void FormClose();
  void btnInstallClick();
  void btnCloseClick();
  void swiPrepare4FMXLinuxSwitch();
  void imgLogoClick();
  void txtSubTitleClick();

  // ---- the installation started by Install; UI thread ----
  void StartDownloadPAServer();
  void AddRequiredPackages4FMXLinux();
  void AddRequiredPackagesGTKBroadway();
  void UpdatePackageInstaller();
  void CreateDesktopFile();
  void PackageInstallerUpdated(const std::string& Subject, bool Success, const std::string& ErrorMessage);
  // Processes events until the server road has ended, then swaps Install
  // for Close; returns at once, buttons untouched, when the application
  // terminates.
  void WaitForPAServerExtraction();
  bool IsPAServerExtractionPending() const;

  // UI thread only.
  void AddToLog(const std::string& Line);
  // Any thread; returns once the line is in the log list.
  void LogInBackgroundThread(const std::string& Msg);

  // Closes the window the way the Close button and the window manager do:
  // FormClose, then the window hides and the event loop ends. When FormClose
  // raises, the window stays and the failure goes on to the caller. Runs
  // once: a further call, also one from inside FormClose's own dialog, does
  // nothing.
  void Close();

  // SIGTERM, SIGINT or SIGHUP arrived (see CatchEndingSignals): closes the
  // window as the window manager does. A further signal while the close
  // waits for a command line with root rights closes at once, saying so in
  // the log.
  void CloseOnSignal(int Signal);

  // The lines of the log list, in order.
  std::vector<std::string> LogLines() const;
  int LogCount() const;

  // The display has gone and the program is about to end without a close:
  // the log file says so and what is left, and the runs without root rights
  // and the private folder go. Makes no call into the toolkit.
  void DisplayLost();

  // Runs Handler; a failure that leaves it goes to the default handling.
  template <typename THandler>
  static void Guarded(THandler&& Handler) noexcept {
    try {
      Handler();
    } catch (...) {
      HandleFailure(std::current_exception());
    }
  }

  // ---- controls, named as in the layout ----
  Gtk::Fixed* pnlClient = nullptr;
  Gtk::Image* imgBackground = nullptr;
  Gtk::Label* txtCreateDesktopIcon = nullptr;
  Gtk::Button* btnInstall = nullptr;
  Gtk::ScrolledWindow* lstLogFrame = nullptr;
  Gtk::TreeView* lstLog = nullptr;
  Gtk::Label* txtTitle = nullptr;
  Gtk::Button* btnClose = nullptr;
  Gtk::Switch* swiCreateDesktopIcon = nullptr;
  Gtk::Switch* swiPrepare4FMXLinux = nullptr;
  Gtk::Label* txtPrepare4FMXLinux = nullptr;
  Gtk::Switch* swiPrepareGTKBroadway = nullptr;
  Gtk::Label* txtPrepareGTKBroadway = nullptr;
  Gtk::EventBox* txtSubTitleArea = nullptr;
  Gtk::Label* txtSubTitle = nullptr;
  Gtk::EventBox* imgLogoArea = nullptr;
  Gtk::Image* imgLogo = nullptr;
  Gtk::Label* lblIPv4 = nullptr;
  Gtk::Label* Text1 = nullptr;

protected:
  bool on_delete_event(GdkEventAny* Event) override;

private:
  friend struct TfmxKelvaneInspector;  // read access for the window tests

  static void HandleFailure(std::exception_ptr E) noexcept;

  // The download thread and the extraction it starts work on the shared
  // state alone: the window may be gone before they end.
  static void DownloadPAServer(const TKelvaneInstallStatePtr& State);
  static void ExtractPAServer(const TKelvaneInstallStatePtr& State);
  static void LogExtractLine(const TKelvaneInstallStatePtr& State, bool IsCommand, const std::string& Line);
  void OnPAServerExtracted(bool Success, const std::string& ErrorMessage);
  void AddMissingPackages(const Platform::TStringList& Required, int AssertLine);
  void LogCopyLine(bool IsCommand, const std::string& Line);
  void OnPAServerCopied(bool Success, const std::string& ErrorMessage);
  void LogPackageInstallerLine(bool IsCommand, const std::string& Line);
  void LogTerminationLine(bool IsCommand, const std::string& Line);

  // Command lines with root rights (the copy, the package run) that still
  // run: the window does not close under them. A close asked for meanwhile
  // is logged, kept and carried out when the last of them has ended.
  enum class TCloseRequest { None, Button, WindowManager };
  // Counts the run that Start starts; Start passes the callback it is given
  // to the run as the first thing its end callback calls.
  void RunWithRootRights(const std::function<void(const TOmbrixCmdLine::TOnCommandTerminated&)>& Start);
  void RootRunEnded();
  // True when the close has to wait (and is now kept for later).
  bool CloseWaitsForRootRuns(TCloseRequest Request);
  void GoOnClosing();
  // The window manager's close and the signals' road.
  void CloseFromOutside();
  // Every request to close begins here: nothing new starts from now on, an
  // extraction still running is stopped, and the log file is written (see
  // AddToLogFile).
  void BeginClosing();
  // The log file holds every line so far: made at the first call, caught
  // up with when lines could not be added. Raises EInOutError (see
  // LogFileFailure) when no file holds the whole log.
  void SaveLogFile();
  void OpenLogFile();
  // The whole log goes to a new file in the user's state folder, which
  // takes every later line; Reason says why the log folder would not do.
  // True when it went; otherwise the log stays where it was, and the
  // failure is kept for LogFileFailure.
  bool MoveLogFileToFallback(const std::string& Reason);
  // Adds the lines that the log file lacks, whole lines, as long as they
  // fit; it never gets shorter. True when it holds them all.
  bool CatchUpLogFile();
  // Why the log is in no file whole, and how much of it is where.
  std::string LogFileFailure() const;
  // Once the log file exists, every new line goes into it at once; the
  // first line that its disk cannot take moves the log to the fallback.
  void AddToLogFile();
  void ScrollToNewestOncePerFrame();
  static void ScrollToNewest(GdkFrameClock* Clock, gpointer Self);
  void FollowLogFrames(bool Realized);
  void ConnectHandlers();
  void PutPictures();

  std::unique_ptr<Platform::TStringList> fInstalledPackages;
  std::unique_ptr<Platform::TStringList> fRequiredPackages4FMXLinux;
  std::unique_ptr<Platform::TStringList> fRequiredPackagesGTKBrowadway;
  std::unique_ptr<Platform::TStringList> fPackageToInstall;
  // The installation's state lives in a shared object; the three fields
  // below are the window's names for it.
  std::shared_ptr<TKelvaneInstallState> fInstallState;
  std::string& fDownloadedPA;
  std::atomic<bool>& fPAServerExtracted;
  std::atomic<bool>& fPAServerExtractFailed;
  // The window holds one installation: Install starts it once.
  bool fInstallStarted = false;
  bool fPackageRunStarted = false;
  int fRootRunsActive = 0;
  TCloseRequest fCloseRequest = TCloseRequest::None;
  bool fSignalled = false; // a signal asked the window to close
  bool fInClose = false;  // Close is running (its dialog, say)
  bool fClosed = false;   // Close has run to its end
  bool fLogSaved = false; // the log file holds every line the window shows
  // The log list's lines as the file takes them: the file is caught up
  // from here, without a call into the toolkit, also once the display is
  // gone.
  std::vector<std::string> fLogText;
  // The log file, from the Install click or the first request to close
  // until the close ends.
  std::unique_ptr<Platform::TNewFile> fLogFile;
  std::string fLogFileStamp;          // its date and time, one for the program's run
  std::size_t fLogFileHeld = 0;       // how many lines of fLogText it holds
  std::string fLogFileError;          // why it lacks lines, or why none could be made
  std::string fLogFileFallbackReason; // why it is not in the log folder
  std::string fFallbackFailure;       // why the move to the state folder failed
  bool fLogFileInFallback = false;    // it is in the user's state folder
  bool fLogFileMoveTried = false;     // since the last request to close
  bool fDisplayLost = false;          // the log goes to its file alone

  GtkListStore* fLogStore = nullptr;  // owned by the tree view
  bool fScrollPending = false;        // the newest line is still to be scrolled into view
  GdkFrameClock* fLogClock = nullptr; // the frame clock of the log while it is realized
  gulong fLogLayoutHandler = 0;
  sigc::connection fLogRealized, fLogUnrealized;
  bool fShown = false;
};

// The one window of the program, from its creation until it is destroyed.
extern TfmxKelvane* fmxKelvane;

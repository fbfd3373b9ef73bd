#include "KelvaneFmx.h"

#include "Application.h"
#include "HttpClient.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.IOUtils.h"
#include "Ombrix.NetInfo.h"
#include "Ombrix.PackageManager.h"
#include "Ombrix.SystemInfo.h"
#include "SysUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#ifndef KELVANE_DOWNLOAD_URL
#error "KELVANE_DOWNLOAD_URL must be set by the build"
#endif
#ifndef KELVANE_CONNECT_TIMEOUT_S
#error "KELVANE_CONNECT_TIMEOUT_S must be set by the build"
#endif
#ifndef KELVANE_STALL_TIMEOUT_S
#error "KELVANE_STALL_TIMEOUT_S must be set by the build"
#endif
#ifndef KELVANE_COPY_TIMEOUT_S
#error "KELVANE_COPY_TIMEOUT_S must be set by the build"
#endif

// From the resource bundle that glib-compile-resources generates at build
// time; registered by hand so that a static link cannot drop it.
extern "C" void kelvane_register_resource(void);

using Platform::TStringList;
using namespace KelvaneFmx;

TfmxKelvane* fmxKelvane = nullptr;

namespace {

std::string Resource(const char* Name) { return std::string(cResourcePath) + Name; }

// The bundle and the style sheet are set up once per process; the style
// applies to every window on the default screen.
void LoadResourcesOnce() {
  static bool loaded = false;
  if (loaded) return;
  kelvane_register_resource();
  auto css = Gtk::CssProvider::create();
  css->load_from_resource(Resource("KelvaneFmx.css"));
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  loaded = true;
}

// A picture scaled to fit its box with its proportions kept; the image
// centres it in the box.
void PutScaled(Gtk::Image& Image, const char* Name) {
  auto pixbuf = Gdk::Pixbuf::create_from_resource(Resource(Name));
  int boxW = 0, boxH = 0;
  Image.get_size_request(boxW, boxH);
  double scale = std::min(static_cast<double>(boxW) / pixbuf->get_width(),
                          static_cast<double>(boxH) / pixbuf->get_height());
  int w = std::max(1, static_cast<int>(pixbuf->get_width() * scale + 0.5));
  int h = std::max(1, static_cast<int>(pixbuf->get_height() * scale + 0.5));
  Image.set(pixbuf->scale_simple(std::min(w, boxW), std::min(h, boxH), Gdk::INTERP_HYPER));
}

template <typename T>
void GetWidget(const Glib::RefPtr<Gtk::Builder>& Builder, const char* Name, T*& Widget) {
  Builder->get_widget(Name, Widget);
  if (!Widget) throw Platform::Exception(std::string("The window layout has no control ") + Name);
}

// A click: button 1 let go inside the control it was pressed on.
bool IsClick(const GdkEventButton* Event, const Gtk::Widget& Widget) {
  return Event->button == 1 && Event->x >= 0 && Event->y >= 0 && Event->x < Widget.get_allocated_width() &&
         Event->y < Widget.get_allocated_height();
}

using TCmdOption = TOmbrixCmdLine::TCmdOption;

// One program as the elevated copy takes it: opened once and checked to be
// a plain file of this size. Root gets its bytes through this descriptor
// alone, so whatever takes the program's name afterwards (a link to
// /dev/zero, a FIFO) changes nothing.
struct TCheckedProgram {
  int Fd = -1;
  long long Size = 0;
};

struct TCheckedPrograms {
  TCheckedProgram Server, Console;

  TCheckedPrograms() = default;
  TCheckedPrograms(const TCheckedPrograms&) = delete;
  TCheckedPrograms& operator=(const TCheckedPrograms&) = delete;
  ~TCheckedPrograms() {
    for (const TCheckedProgram* p : {&Server, &Console})
      if (p->Fd >= 0) ::close(p->Fd);
  }
};

constexpr const char* cDownloadURL = KELVANE_DOWNLOAD_URL;

std::string Quote(const std::string& Path) { return TOmbrixCmdLine::QuotePath(Path); }

// An empty variable counts as unset. A relative one is taken from the
// current folder once, here: the command lines that use the folder later run
// elsewhere (the elevated copy among them).
std::string TempFolder() {
  for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(value, error);
    return error ? std::string(value) : absolute.lexically_normal().string();
  }
  return "/tmp";
}

// Appends Line to the window's log on the UI thread, from any thread, when
// the window still exists; returns once that has happened.
void LogToWindow(const TKelvaneInstallStatePtr& State, const std::string& Line) {
  Platform::TThread::Synchronize([&] {
    if (State->Window) State->Window->AddToLog(Line);
  });
}

// The archive file of one download. It is created here and nowhere else:
// whatever stands at its name already is never written through.
class TArchiveFile {
public:
  explicit TArchiveFile(const std::string& Path)
      : Fd(::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    if (Fd < 0) throw Platform::EInOutError("Cannot create file \"" + Path + "\". " + std::strerror(errno));
  }
  ~TArchiveFile() { ::close(Fd); }
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;

  const int Fd;
};

// Opens the two programs as the elevated copy will take them: plain files
// in a plain folder, neither reached through a link. Answers why not, or
// empty text.
std::string CheckExtractedPrograms(const std::string& Folder, TCheckedPrograms& Programs) {
  const int folder = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return std::string("the archive's ") + cExtractedFolderName + " is not a folder";
  std::string refusal;
  for (auto [name, program] : {std::pair{"paserver", &Programs.Server}, std::pair{"paconsole", &Programs.Console}}) {
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    program->Fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st{};
    if (program->Fd < 0 || ::fstat(program->Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      refusal = std::string("the archive's ") + cExtractedFolderName + "/" + name + " is not a regular file";
      break;
    }
    program->Size = static_cast<long long>(st.st_size);
  }
  ::close(folder);
  return refusal;
}

// The elevated part of the copy. Root never opens a path of the user's: the
// user's shell reads exactly the checked bytes of both programs from the
// descriptors this process holds and hands them over on standard input
// (pkexec passes no other descriptor). Root reads no more than the checked
// sizes, and gives up on input that stalls. It first makes the target folder
// root's alone (an earlier install may have left it to the user, with ACL
// entries, a default ACL that new files would inherit, or set-group-ID), and
// writes only into files it has just made itself there. Renaming them into
// place replaces whatever stood under the names, a planted link included,
// without writing through it. Other entries of the folder are left alone.
std::string CopyCommand(const TCheckedPrograms& Programs) {
  // Without its closing "/": a test of the folder must not follow a link.
  const std::string target(cTargetFolder, std::strlen(cTargetFolder) - 1);
  const std::string wait = std::to_string(KELVANE_COPY_TIMEOUT_S);
  const std::string script =
      "set -eu; t=" + target +
      "; if [ -L \"$t\" ] || { [ -e \"$t\" ] && [ ! -d \"$t\" ]; }; then rm -f -- \"$t\"; fi"
      // Owner first: from then on nobody else can change the mode or the
      // ACL. The leading 0 clears the set-ID bits, which chmod keeps on a
      // folder otherwise.
      "; mkdir -p -- \"$t\"; chown 0:0 -- \"$t\"; chmod 00755 -- \"$t\""
      "; if command -v setfacl > /dev/null; then setfacl -b -- \"$t\"; fi"
      "; case $(ls -ld -- \"$t\") in ??????????+*) echo \"$t keeps ACL entries that only setfacl (package acl)"
      " can remove\" >&2; exit 1;; esac"
      "; a=; b=; trap \"rm -f -- \\\"\\$a\\\" \\\"\\$b\\\"\" EXIT"
      "; a=$(mktemp -- \"$t/.kelvane.XXXXXX\"); b=$(mktemp -- \"$t/.kelvane.XXXXXX\")"
      "; timeout " + wait + " head -c \"$1\" > \"$a\" || { echo \"paserver did not arrive within " + wait +
      " s\" >&2; exit 1; }"
      "; timeout " + wait + " head -c \"$2\" > \"$b\" || { echo \"paconsole did not arrive within " + wait +
      " s\" >&2; exit 1; }"
      "; sa=$(stat -c %s -- \"$a\"); sb=$(stat -c %s -- \"$b\")"
      "; if [ \"$sa\" != \"$1\" ] || [ \"$sb\" != \"$2\" ]; then"
      " echo \"paserver and paconsole ended early: $sa of $1 and $sb of $2 bytes arrived\" >&2; exit 1; fi"
      "; chmod 0775 -- \"$a\" \"$b\""
      "; for n in paserver paconsole; do if [ -d \"$t/$n\" ] && [ ! -L \"$t/$n\" ]; then rm -rf -- \"$t/$n\"; fi; done"
      "; mv -fT -- \"$a\" \"$t/paserver\"; mv -fT -- \"$b\" \"$t/paconsole\"";
  const std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd/";
  const std::string server = std::to_string(Programs.Server.Size), console = std::to_string(Programs.Console.Size);
  return "{ head -c " + server + " < " + fds + std::to_string(Programs.Server.Fd) + " && head -c " + console + " < " +
         fds + std::to_string(Programs.Console.Fd) + "; } | pkexec sh -c '" + script + "' kelvane-copy " + server +
         " " + console;
}

// Started, not waited for: a browser may stay in the foreground of `open`
// for as long as it runs. GLib reaps it. The result is of no interest:
// without the program or a browser nothing happens.
void OpenLink(const char* Address) {
  char program[] = "open";
  std::string address = Address;
  char* argv[] = {program, address.data(), nullptr};
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// ---- start and end of the program -------------------------------------------

bool KelvaneFmx::StartUp() {
  std::setlocale(LC_ALL, "");
  TOmbrixSystemInfo::Initialize();
  Platform::Application.Initialize();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  Gtk::Main::init_gtkmm_internals();
  return true;
}

void KelvaneFmx::ShutDown() {
  TOmbrixPath::Finalize();
  TOmbrixSystemInfo::Finalize();
}

// ---- default failure handling ---------------------------------------------

namespace {
// The failure dialogs that are up, the innermost last: each runs an event
// loop of its own until it is answered.
std::vector<Gtk::Dialog*> gFailureDialogs;
}  // namespace

void KelvaneFmx::ShowFailureDialog(const std::exception_ptr& E) {
  std::string message = Platform::ExceptionMessage(E);
  std::fprintf(stderr, "Kelvane: %s\n", message.c_str());
  std::fflush(stderr);
  // A message may hold bytes of a file name that are not UTF-8; the dialog
  // shows those as replacement characters instead of refusing the text.
  Gtk::MessageDialog dialog(Platform::ValidUTF8(message), false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
  dialog.set_title("Error");
  if (fmxKelvane && fmxKelvane->get_visible()) dialog.set_transient_for(*fmxKelvane);
  gFailureDialogs.push_back(&dialog);
  dialog.run();
  gFailureDialogs.pop_back();
}

void KelvaneFmx::DismissFailureDialog() {
  // Each dialog's loop ends once control is back in it.
  for (Gtk::Dialog* dialog : gFailureDialogs) dialog->response(Gtk::RESPONSE_CLOSE);
}

void TfmxKelvane::HandleFailure(std::exception_ptr E) noexcept { Platform::Application.HandleException(std::move(E)); }

// ---- construction ------------------------------------------------------------

std::unique_ptr<TfmxKelvane> TfmxKelvane::Create() {
  LoadResourcesOnce();
  auto builder = Gtk::Builder::create_from_resource(Resource("KelvaneFmx.ui"));
  TfmxKelvane* raw = nullptr;
  builder->get_widget_derived("fmxKelvane", raw);
  std::unique_ptr<TfmxKelvane> form(raw);
  fmxKelvane = raw;
  Guarded([&] { form->FormCreate(); });
  return form;
}

TfmxKelvane::TfmxKelvane(BaseObjectType* CObject, const Glib::RefPtr<Gtk::Builder>& Builder)
    : Gtk::Window(CObject),
      fInstallState(std::make_shared<TKelvaneInstallState>()),
      fDownloadedPA(fInstallState->DownloadedPA),
      fPAServerExtracted(fInstallState->PAServerExtracted),
      fPAServerExtractFailed(fInstallState->PAServerExtractFailed) {
  fInstallState->Window = this;
  GetWidget(Builder, "pnlClient", pnlClient);
  GetWidget(Builder, "imgBackground", imgBackground);
  GetWidget(Builder, "txtCreateDesktopIcon", txtCreateDesktopIcon);
  GetWidget(Builder, "btnInstall", btnInstall);
  GetWidget(Builder, "lstLogFrame", lstLogFrame);
  GetWidget(Builder, "lstLog", lstLog);
  GetWidget(Builder, "txtTitle", txtTitle);
  GetWidget(Builder, "btnClose", btnClose);
  GetWidget(Builder, "swiCreateDesktopIcon", swiCreateDesktopIcon);
  GetWidget(Builder, "swiPrepare4FMXLinux", swiPrepare4FMXLinux);
  GetWidget(Builder, "txtPrepare4FMXLinux", txtPrepare4FMXLinux);
  GetWidget(Builder, "swiPrepareGTKBroadway", swiPrepareGTKBroadway);
  GetWidget(Builder, "txtPrepareGTKBroadway", txtPrepareGTKBroadway);
  GetWidget(Builder, "txtSubTitleArea", txtSubTitleArea);
  GetWidget(Builder, "txtSubTitle", txtSubTitle);
  GetWidget(Builder, "imgLogoArea", imgLogoArea);
  GetWidget(Builder, "imgLogo", imgLogo);
  GetWidget(Builder, "lblIPv4", lblIPv4);
  GetWidget(Builder, "Text1", Text1);

  // Handed to the tool tip as plain text: the tool tip's own text property
  // goes through markup, which would fold the CR LF line ends to LF.
  lblIPv4->signal_query_tooltip().connect([](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>& Tip) {
    Tip->set_text(cIPv4Hint);
    return true;
  });
  fLogStore = GTK_LIST_STORE(gtk_tree_view_get_model(lstLog->gobj()));

  // Every log line is drawn in the log's own monospace face, 10 pixels.
  GObject* renderer = Builder->get_object("lstLogText")->gobj();
  PangoFontDescription* font = pango_font_description_from_string("Consolas,DejaVu Sans Mono,monospace");
  pango_font_description_set_absolute_size(font, 10 * PANGO_SCALE);
  g_object_set(renderer, "font-desc", font, nullptr);
  pango_font_description_free(font);

  // Keyboard order: the three switches from the bottom up, the log, then
  // whichever of Close and Install is shown.
  std::vector<Gtk::Widget*> chain{swiPrepareGTKBroadway, swiPrepare4FMXLinux, swiCreateDesktopIcon,
                                  lstLogFrame, btnClose, btnInstall};
  GList* list = nullptr;
  for (Gtk::Widget* w : chain) list = g_list_append(list, w->gobj());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(GTK_CONTAINER(pnlClient->gobj()), list);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_list_free(list);

  // The log's frame clock exists only while the log is realized.
  fLogRealized = lstLog->signal_realize().connect([this] { FollowLogFrames(true); }, true);
  fLogUnrealized = lstLog->signal_unrealize().connect([this] { FollowLogFrames(false); }, false);

  PutPictures();
  ConnectHandlers();
}

TfmxKelvane::~TfmxKelvane() {
  // GTK takes the widgets down after this body: nothing may call back into
  // the part of the window that is gone by then.
  fLogRealized.disconnect();
  fLogUnrealized.disconnect();
  FollowLogFrames(false);
  Guarded([this] { FormDestroy(); });
  fInstallState->Window = nullptr;
  if (fmxKelvane == this) fmxKelvane = nullptr;
}

void TfmxKelvane::PutPictures() {
  PutScaled(*imgBackground, "pictures/background.png");
  PutScaled(*imgLogo, "pictures/logo.png");
}

void TfmxKelvane::ConnectHandlers() {
  btnInstall->signal_clicked().connect([this] { Guarded([this] { btnInstallClick(); }); });
  btnClose->signal_clicked().connect([this] { Guarded([this] { btnCloseClick(); }); });
  swiPrepare4FMXLinux->property_active().signal_changed().connect(
      [this] { Guarded([this] { swiPrepare4FMXLinuxSwitch(); }); });
  imgLogoArea->signal_button_release_event().connect([this](GdkEventButton* e) {
    if (IsClick(e, *imgLogoArea)) Guarded([this] { imgLogoClick(); });
    return true;
  });
  txtSubTitleArea->signal_button_release_event().connect([this](GdkEventButton* e) {
    if (IsClick(e, *txtSubTitleArea)) Guarded([this] { txtSubTitleClick(); });
    return true;
  });
  signal_show().connect([this] {
    if (fShown) return;
    fShown = true;
    Guarded([this] { FormShow(); });
  });
}

// ---- create, show, destroy -------------------------------------------------

void TfmxKelvane::FormCreate() {
  using SI = TOmbrixSystemInfo;
  // First: it may rewrite the language "C", which the Language line shows.
  std::string languageAndRegion = SI::GetLanguageAndRegion();
  const std::string& distribution = SI::FDistribution.PrettyName;

  AddToLog(Platform::Format("Application started on %s for %s in %s at %s",
                            {distribution, SI::FUserName, languageAndRegion,
                             Platform::FormatDateTime("dd-mmm-yy hh:nn:ss", Platform::Now())}));
  set_title(std::string(cDelphiVersion) + " Kelvane for " + distribution);
  AddToLog("Lib version: " + SI::GetLibraryVersion() + " for " + cDelphiVersion);
  AddToLog("Distribution: " + distribution);
  AddToLog("User: " + SI::FUserName + " (" + std::to_string(SI::FUID) + ")");
  AddToLog("Language: " + SI::FLanguage + "-" + SI::FRegion + " [" + SI::FEncodingStr + "]");
  AddToLog("Kernel: " + SI::FKernel.PrettyName());
  AddToLog("CPU: " + SI::FCPU.PrettyName());

  if (SI::FRunWithRootRights) {
    AddToLog("Attention: This installer must run without root rights in the user context!");
    btnInstall->hide();
    btnClose->show();
  } else {
    fRequiredPackages4FMXLinux = std::make_unique<TStringList>();
    fRequiredPackages4FMXLinux->SetCommaText(cRequiredPackages4FMXLinux);
    fRequiredPackagesGTKBrowadway = std::make_unique<TStringList>();
    fRequiredPackagesGTKBrowadway->SetCommaText(cRequiredPackagesGTKBroadway);
    // Ubuntu before 23.10 still ships the old GL packages under their own
    // names; 23.10 reads as release 23.1 and already has the new ones.
    if (SI::FDistribution.Kind == SI::TDistributionKind::Ubuntu && SI::FDistribution.Release < 23.1) {
      fRequiredPackages4FMXLinux->Insert(0, "libgl1-mesa-glx");
      fRequiredPackagesGTKBrowadway->Insert(1, "libgl1-mesa-dev");
    }
    fPackageToInstall = std::make_unique<TStringList>();
  }

  fPAServerExtracted = false;
  fPAServerExtractFailed = false;
}

void TfmxKelvane::FormShow() {
  fInstalledPackages = TOmbrixPackageManager::GetInstalledPackages();
  std::unique_ptr<TStringList> addresses = TOmbrixNetInfo::GetIPv4Addr(nullptr);
  for (const std::string& address : *addresses) {
    if (address != "127.0.0.1") {
      lblIPv4->set_text(address);
      break;
    }
  }
}

void TfmxKelvane::FormDestroy() {
  // From here on no worker's hand-over touches the window.
  fInstallState->Window = nullptr;
  // A package-manager run reads its list once more when it ends, which may
  // be after the window: the list then lives on with the shared state.
  if (fPackageRunStarted) fInstallState->PackagesOfRun = std::move(fPackageToInstall);
  // reset() clears the field before the list is freed.
  fPackageToInstall.reset();
  fRequiredPackages4FMXLinux.reset();
  fRequiredPackagesGTKBrowadway.reset();
  fInstalledPackages.reset();
}

// ---- switches and links ----------------------------------------------------------

void TfmxKelvane::swiPrepare4FMXLinuxSwitch() {
  bool fmxLinux = swiPrepare4FMXLinux->get_active();
  swiPrepareGTKBroadway->set_sensitive(fmxLinux);
  if (!fmxLinux) swiPrepareGTKBroadway->set_active(false);
}

void TfmxKelvane::imgLogoClick() { OpenLink(cServerDocumentation); }

void TfmxKelvane::txtSubTitleClick() { OpenLink(cVendorSite); }

// ---- install ----------------------------------------------------------------------

void TfmxKelvane::btnInstallClick() {
  Platform::Assert(!TOmbrixSystemInfo::FRunWithRootRights, "Requires user context", "KelvaneFmx", 243);
  // Install stays clickable while the installation runs, but the window
  // holds one archive, one pair of flags and one package list; and nothing
  // starts once the window is closing.
  if (fInstallStarted || fInstallState->Closing) return;
  fInstallStarted = true;

  StartDownloadPAServer();
  swiCreateDesktopIcon->set_sensitive(false);
  swiPrepare4FMXLinux->set_sensitive(false);
  swiPrepareGTKBroadway->set_sensitive(false);

  fPackageToInstall->Clear();
  if (swiPrepare4FMXLinux->get_active()) AddRequiredPackages4FMXLinux();
  if (swiPrepareGTKBroadway->get_active()) AddRequiredPackagesGTKBroadway();
  UpdatePackageInstaller();
  if (swiCreateDesktopIcon->get_active()) CreateDesktopFile();
  WaitForPAServerExtraction();
}

// ---- the server road ------------------------------------------------------------

void TfmxKelvane::StartDownloadPAServer() {
  // A folder of this installation's own: nobody else can put anything into
  // it, so neither the archive nor the extracted programs can be planted.
  const std::string tempFolder = TempFolder();
  std::string pattern = Platform::IncludeTrailingSlashJoin(tempFolder, "kelvane-XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    const int error = errno;
    AddToLog("Download PAServer not started: cannot create a private folder in " + tempFolder + ": " +
             std::strerror(error));
    fPAServerExtractFailed = true;
    return;
  }
  fInstallState->PrivateFolder = name.data();
  fDownloadedPA = fInstallState->PrivateFolder + "/" + cArchiveName;

  AddToLog(std::string("Download PAServer from ") + cDownloadURL);
  TKelvaneInstallStatePtr state = fInstallState;
  Platform::TThread::CreateAnonymousThread([state] { DownloadPAServer(state); }).Start();
}

void TfmxKelvane::DownloadPAServer(const TKelvaneInstallStatePtr& State) {
  std::string LogMsg = "Download PAServer to " + State->DownloadedPA;
  try {
    // Declared in this order, the client goes before the file on every way
    // out.
    TArchiveFile archive(State->DownloadedPA);
    Platform::THTTPClient client;
    client.ConnectionTimeoutSeconds = KELVANE_CONNECT_TIMEOUT_S;
    client.StallTimeoutSeconds = KELVANE_STALL_TIMEOUT_S;
    Platform::THTTPResponse response = client.Get(cDownloadURL, archive.Fd);
    if (response.GetStatusCode() == 200) {
      ExtractPAServer(State);
    } else {
      LogMsg = "Download failed: " + response.ContentAsString();
      State->PAServerExtractFailed = true;
    }
  } catch (...) {
    LogMsg = "Exception at " + LogMsg + ": " + Platform::ExceptionMessage(std::current_exception());
    State->PAServerExtractFailed = true;
  }
  LogToWindow(State, LogMsg);
}

void TfmxKelvane::ExtractPAServer(const TKelvaneInstallStatePtr& State) {
  if (State->Closing || Platform::Application.Terminated()) {
    LogToWindow(State, "Extraction not started: the window is closing");
    State->PAServerExtractFailed = true;
    return;
  }
  if (!Platform::FileExists(State->DownloadedPA)) {
    LogToWindow(State, "UnzipPAServer failed because file not found: " + State->DownloadedPA);
    State->PAServerExtractFailed = true;
    return;
  }
  const std::string archive = Quote(State->DownloadedPA);
  const std::string into = Quote(State->PrivateFolder + "/");
  const std::string member = std::string("\"") + cExtractedFolderName + "/";
  // The runner joins the error stream of the chain's last command only; the
  // first tar's complaints belong in the log too.
  const std::string command = "tar -xzvf " + archive + " -C " + into + " " + member + "paserver\" 2>&1 && " +
                              "tar -xzvf " + archive + " -C " + into + " " + member + "paconsole\"";
  TOmbrixCmdLine::ExecuteCommandLineAsynch(
      command, [State](bool IsCommand, const std::string& Line) { LogExtractLine(State, IsCommand, Line); },
      [State](bool Success, const std::string& ErrorMessage) {
        if (TfmxKelvane* window = State->Window) window->OnPAServerExtracted(Success, ErrorMessage);
      },
      {TCmdOption::CatchStdError});
}

// The echo comes on the download thread, the output lines on the UI thread.
void TfmxKelvane::LogExtractLine(const TKelvaneInstallStatePtr& State, bool IsCommand, const std::string& Line) {
  LogToWindow(State, (IsCommand ? "<TE " : ">TE ") + Line);
}

void TfmxKelvane::OnPAServerExtracted(bool Success, const std::string& ErrorMessage) {
  if (!Success) {
    AddToLog("Extracting failed: " + ErrorMessage);
    fPAServerExtractFailed = true;
    return;
  }
  // Nothing with root rights starts once the window is on its way out: it
  // would outlive the log that tells of it.
  if (fInstallState->Closing || Platform::Application.Terminated()) {
    AddToLog("Copy not started: the window is closing");
    fPAServerExtractFailed = true;
    return;
  }
  const std::string& privateFolder = fInstallState->PrivateFolder;
  const std::string extracted = privateFolder + "/" + cExtractedFolderName;
  // Held until the run is over: the user's shell reads the programs through
  // these descriptors.
  auto programs = std::make_shared<TCheckedPrograms>();
  std::string refusal = CheckExtractedPrograms(extracted, *programs);
  if (!refusal.empty()) {
    AddToLog("Extracting failed: " + refusal);
    fPAServerExtractFailed = true;
    return;
  }
  AddToLog("Extracted, start copy to target.");
  // Only the copy needs root; the user's own private folder goes with the
  // user's rights. Each command's complaints join the output, pkexec's
  // refusal among them: the runner's own " 2>&1" covers only the last
  // command of the chain.
  const std::string command = CopyCommand(*programs) + " 2>&1 && rm -r " + Quote(extracted) +
                              " 2>&1 && rm -r " + Quote(fDownloadedPA) + " 2>&1 && rmdir " + Quote(privateFolder);
  TKelvaneInstallStatePtr state = fInstallState;
  RunWithRootRights([&](const TOmbrixCmdLine::TOnCommandTerminated& OnEnded) {
    TOmbrixCmdLine::ExecuteCommandLineAsynch(
        command,
        [state](bool IsCommand, const std::string& Line) {
          if (TfmxKelvane* window = state->Window) window->LogCopyLine(IsCommand, Line);
        },
        [state, OnEnded, programs](bool Success, const std::string& ErrorMessage) {
          OnEnded(Success, ErrorMessage);
          if (TfmxKelvane* window = state->Window) window->OnPAServerCopied(Success, ErrorMessage);
        },
        {TCmdOption::CatchStdError});
  });
}

void TfmxKelvane::LogCopyLine(bool IsCommand, const std::string& Line) { AddToLog((IsCommand ? "<CP " : ">CP ") + Line); }

void TfmxKelvane::OnPAServerCopied(bool Success, const std::string& ErrorMessage) {
  if (Success) {
    // The first mark that fails ends the chain; the flags follow the copy.
    if (!TOmbrixFile::MakeFileExecutable(cServerProgram))
      AddToLog(std::string("MakeFileExecutable Failed: ") + cServerProgram);
    else if (!TOmbrixFile::MarkFileTrusted(cServerProgram))
      AddToLog(std::string("MarkFileTrusted Failed: ") + cServerProgram);
    else if (!TOmbrixFile::MakeFileExecutable(cConsoleProgram))
      AddToLog(std::string("MakeFileExecutable Failed: ") + cConsoleProgram);
    else if (!TOmbrixFile::MarkFileTrusted(cConsoleProgram))
      AddToLog(std::string("MarkFileTrusted Failed: ") + cConsoleProgram);
    else
      AddToLog("Passed: cp -a " + fInstallState->PrivateFolder + "/" + cExtractedFolderName + "/. " + cTargetFolder);
  } else {
    AddToLog("Copy failed: " + ErrorMessage);
  }
  fPAServerExtracted = Success;
  fPAServerExtractFailed = !Success;
}

bool TfmxKelvane::IsPAServerExtractionPending() const { return !fPAServerExtracted && !fPAServerExtractFailed; }

void TfmxKelvane::WaitForPAServerExtraction() {
  // Waking on every hand-over, not on a fixed beat, lets a flood of output
  // lines reach the log as fast as they come.
  while (IsPAServerExtractionPending()) {
    Platform::Application.ProcessMessages();
    if (Platform::Application.Terminated()) return;
    Platform::Application.WaitForEvents(50);
  }
  btnClose->show();
  btnInstall->hide();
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

// ---- package preparation and desktop entry ---------------------------------------

void TfmxKelvane::AddRequiredPackages4FMXLinux() { AddMissingPackages(*fRequiredPackages4FMXLinux, 332); }

void TfmxKelvane::AddRequiredPackagesGTKBroadway() { AddMissingPackages(*fRequiredPackagesGTKBrowadway, 342); }

// AssertLine is the line the assertion message names for each list.
void TfmxKelvane::AddMissingPackages(const TStringList& Required, int AssertLine) {
  Platform::Assert(fInstalledPackages != nullptr, "Missing installed packages list", "KelvaneFmx", AssertLine);
  for (const std::string& name : Required)
    if (fInstalledPackages->IndexOf(name) < 0) fPackageToInstall->Add(name);
}

void TfmxKelvane::UpdatePackageInstaller() {
  AddToLog("Upgrade Package Installer");
  fPackageRunStarted = true;
  TKelvaneInstallStatePtr state = fInstallState;
  RunWithRootRights([&](const TOmbrixCmdLine::TOnCommandTerminated& OnEnded) {
    TOmbrixPackageManager::UpdatePackageInstallerAndInstallPackagesInSingleStep(
        *fPackageToInstall,
        [state, OnEnded](const std::string& Subject, bool Success, const std::string& ErrorMessage) {
          OnEnded(Success, ErrorMessage);
          if (TfmxKelvane* window = state->Window) window->PackageInstallerUpdated(Subject, Success, ErrorMessage);
        },
        [state](bool IsCommand, const std::string& Line) {
          if (TfmxKelvane* window = state->Window) window->LogPackageInstallerLine(IsCommand, Line);
        });
  });
}

void TfmxKelvane::LogPackageInstallerLine(bool IsCommand, const std::string& Line) {
  AddToLog((IsCommand ? ">PI " : "<PI ") + Line);
}

void TfmxKelvane::PackageInstallerUpdated(const std::string& Subject, bool Success, const std::string& ErrorMessage) {
  if (!Success) {
    AddToLog("Package Installer " + Subject + " failed: " + ErrorMessage);
    return;
  }
  AddToLog("Package Installer updated and all packages installed");
  // Inside the run's end hand-over: the wait runs every other hand-over, the
  // server road's among them, until that road has ended too.
  WaitForPAServerExtraction();
}

void TfmxKelvane::CreateDesktopFile() {
  const std::string destination = Platform::IncludeTrailingSlashJoin(TOmbrixPath::GetDesktopPath(), cDesktopFileName);
  AddToLog("Create desktop file: " + destination);
  try {
    if (!Platform::FileExists(cDesktopFileSource))
      throw Platform::Exception(std::string("Desktop file missing ") + cDesktopFileSource);
    AddToLog(std::string("Copy file \"") + cDesktopFileSource + "\" to \"" + destination + "\"");
    std::error_code error;
    std::filesystem::copy_file(cDesktopFileSource, destination, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) throw Platform::EInOutError("Cannot copy the file: " + error.message());
    if (!TOmbrixFile::MakeFileExecutable(destination)) throw Platform::Exception("Make file executable failed");
    if (!TOmbrixFile::MarkFileTrusted(destination)) throw Platform::Exception("Make file trusted failed");
    AddToLog("Desktop file configured");
  } catch (...) {
    AddToLog("Create desktop file failed: " + Platform::ExceptionMessage(std::current_exception()));
    // The switch keeps its state; only the entry failed.
    swiCreateDesktopIcon->set_sensitive(true);
  }
}

// ---- log list -----------------------------------------------------------------------

void TfmxKelvane::AddToLog(const std::string& Line) {
  if (fLogSaved) {
    // The file is written and the window is going: a line shown now would
    // be missing from the file. It goes to standard error instead.
    const bool ends = !Line.empty() && Line.back() == '\n';
    std::fprintf(stderr, "Kelvane: after the log was saved: %.*s\n", static_cast<int>(Line.size() - ends), Line.data());
    std::fflush(stderr);
    return;
  }
  // GTK takes UTF-8 alone, and the log file is UTF-8: a line that is not
  // (a byte that slipped past its source's conversion) is repaired here.
  const bool valid = g_utf8_validate(Line.data(), static_cast<gssize>(Line.size()), nullptr);
  const std::string repaired = valid ? std::string() : Platform::ValidUTF8(Line);
  GtkTreeIter iter;
  gtk_list_store_insert_with_values(fLogStore, &iter, -1, 0, valid ? Line.c_str() : repaired.c_str(), -1);
  gtk_tree_selection_select_iter(gtk_tree_view_get_selection(lstLog->gobj()), &iter);
  ScrollToNewestOncePerFrame();
}

// Scrolling on every append makes a burst of thousands of lines crawl; once
// per frame gives the same picture: the newest line is the selected, visible
// one whenever the log is drawn. The scroll runs in the frame's layout phase
// after GTK has laid the log out for its new rows, so that it shows in the
// very frame that is drawn next.
void TfmxKelvane::ScrollToNewestOncePerFrame() {
  if (fScrollPending) return;
  fScrollPending = true;
  if (fLogClock) gdk_frame_clock_request_phase(fLogClock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void TfmxKelvane::FollowLogFrames(bool Realized) {
  if (fLogClock) {
    g_signal_handler_disconnect(fLogClock, fLogLayoutHandler);
    fLogClock = nullptr;
    fLogLayoutHandler = 0;
  }
  if (!Realized) return;
  fLogClock = gtk_widget_get_frame_clock(GTK_WIDGET(lstLog->gobj()));
  if (!fLogClock) return;
  fLogLayoutHandler = g_signal_connect_after(fLogClock, "layout", G_CALLBACK(&TfmxKelvane::ScrollToNewest), this);
  if (fScrollPending) gdk_frame_clock_request_phase(fLogClock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void TfmxKelvane::ScrollToNewest(GdkFrameClock*, gpointer Self) {
  auto* self = static_cast<TfmxKelvane*>(Self);
  if (!self->fScrollPending) return;
  self->fScrollPending = false;
  // The newest line is the last: showing it means showing the end of the
  // list. The tree view's own scroll_to_cell would be put off to an idle
  // handler and then glide there over several frames.
  Glib::RefPtr<Gtk::Adjustment> scroll = self->lstLog->get_vadjustment();
  double end = scroll->get_upper() - scroll->get_page_size();
  if (scroll->get_value() < end) scroll->set_value(end);
}

void TfmxKelvane::LogInBackgroundThread(const std::string& Msg) {
  Platform::TThread::Synchronize([this, Msg] { AddToLog(Msg); });
}

int TfmxKelvane::LogCount() const { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(fLogStore), nullptr); }

std::vector<std::string> TfmxKelvane::LogLines() const {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(LogCount()));
  GtkTreeModel* model = GTK_TREE_MODEL(fLogStore);
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    lines.emplace_back(text ? text : "");
    g_free(text);
  }
  return lines;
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

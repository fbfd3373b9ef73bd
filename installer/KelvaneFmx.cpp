// The window itself: its controls built from the compiled-in layout, the log
// header, the switches and links, the log list, and the program's start-up
// and default failure handling. Install's road and the closing each have a
// file of their own.
#include "KelvaneFmx.h"

#include "Application.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.IOUtils.h"
#include "Ombrix.NetInfo.h"
#include "Ombrix.PackageManager.h"
#include "Ombrix.SystemInfo.h"
#include "SysUtils.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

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
  SayFailureOnce(message);
  // A message may hold bytes of a file name that are not UTF-8; the dialog
  // shows those as replacement characters instead of refusing the text.
  Gtk::MessageDialog dialog(Platform::ValidUTF8(message), false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
  dialog.set_title("Error");
  if (fmxKelvane && fmxKelvane->get_visible()) dialog.set_transient_for(*fmxKelvane);
  gFailureDialogs.push_back(&dialog);
  dialog.run();
  gFailureDialogs.pop_back();
}

void KelvaneFmx::SayOnStandardError(std::string_view Text) {
  std::fprintf(stderr, "Kelvane: %.*s\n", static_cast<int>(Text.size()), Text.data());
  std::fflush(stderr);
}

void KelvaneFmx::SayFailureOnce(const std::string& Text) {
  // UI thread only, as every failure of the window and its close is.
  static std::set<std::string> said;
  if (said.insert(Text).second) SayOnStandardError(Text);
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
  // A download or an extraction that the close abandoned leaves nothing
  // behind (a folder that cannot be removed is still told of). The
  // extraction has normally been stopped when the close began; a window
  // that goes without a close stops it here, before its folder goes.
  TOmbrixCmdLine::StopRunsWithoutRootRights();
  fInstallState->RemovePrivateFolder();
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


// ---- log list -----------------------------------------------------------------------

void TfmxKelvane::AddToLog(const std::string& Line) {
  if (fLogSaved) {
    // The file is written and the window is going: a line shown now would
    // be missing from the file. It goes to standard error instead.
    const bool ends = !Line.empty() && Line.back() == '\n';
    SayOnStandardError("after the log was saved: " + Line.substr(0, Line.size() - ends));
    return;
  }
  // GTK takes UTF-8 alone, and the log file is UTF-8: a line that is not
  // (a byte that slipped past its source's conversion) is repaired here.
  const bool valid = g_utf8_validate(Line.data(), static_cast<gssize>(Line.size()), nullptr);
  const std::string repaired = valid ? std::string() : Platform::ValidUTF8(Line);
  // As the list holds it: up to a NUL.
  fLogText.emplace_back((valid ? Line : repaired).c_str());
  AddToLogFile();
  // With the display gone, any call into the toolkit would end the program
  // before the next line: the file alone takes it.
  if (fDisplayLost) return;
  GtkTreeIter iter;
  gtk_list_store_insert_with_values(fLogStore, &iter, -1, 0, fLogText.back().c_str(), -1);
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


// The installer window in this process, on a real display: layout, log
// header, root mode, package lists, switches, links and the log list.
#include "WindowTestSupport.h"

#include "Application.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace WindowTest;
using SI = TOmbrixSystemInfo;
using TLines = std::vector<std::string>;
using I = TfmxKelvaneInspector;

// From gdk/gdkx.h, whose X11 macros (Bool, None, ...) clash with GoogleTest.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* Window);

namespace {

// Every "dd-mmm-yy hh:nn:ss" text of the seconds from Before to After.
std::set<std::string> StampsBetween(std::time_t Before, std::time_t After) {
  // Both ends are included, so a window made within one second gives a set of one text, and one
  // made across a second boundary accepts either stamp.
  std::set<std::string> stamps;
  for (std::time_t t = Before; t <= After; ++t) {
    std::tm tm{};
    // localtime_r fills the caller's tm with the process's local time, without the static buffer
    // that localtime shares.
    localtime_r(&t, &tm);
    stamps.insert(Platform::FormatDateTime("dd-mmm-yy hh:nn:ss", tm));
  }
  return stamps;
}

// Real pointer input through the X server, as a person's mouse gives it.
void Pointer(TfmxKelvane& F, const std::string& Actions) {
  // With --window, xdotool takes the coordinates that follow as relative to the X window with that
  // id, and Actions may chain further xdotool commands on the same line.
  std::string command = "xdotool mousemove --window " +
                        std::to_string(gdk_x11_window_get_xid(F.get_window()->gobj())) + " " + Actions;
  // A non-zero status from the shell, such as a missing xdotool, stops the test and reports the
  // whole command.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The centre of a control in window coordinates.
std::string Centre(Gtk::Widget& W) {
  Gtk::Allocation a = W.get_allocation();
  // Integer halves are used. For example, imgLogo at x 536, width 108, y 417, height 40 gives "590
  // 437".
  return std::to_string(a.get_x() + a.get_width() / 2) + " " + std::to_string(a.get_y() + a.get_height() / 2);
}

// The text of the first label with text inside W.
std::string LabelText(Gtk::Widget* W) {
  // Labels with empty text are passed over, so the search goes on into later children. It is depth
  // first, in get_children order.
  if (auto* label = dynamic_cast<Gtk::Label*>(W); label && !label->get_text().empty()) return label->get_text();
  if (auto* box = dynamic_cast<Gtk::Container*>(W))
    for (Gtk::Widget* child : box->get_children())
      if (std::string text = LabelText(child); !text.empty()) return text;
  // An empty result means no label with text was found, and callers read it as "not there yet".
  return "";
}

// ---- layout ---------------------------------------------------------------------

struct TPlace {
  const char* Name;
  int X, Y, W, H;  // W and H 0: the toolkit's own size
};

// The title's two lines at 40 pixels may need a few pixels more than its
// 92: the label then grows downwards to show them whole, into the gap above
// the sub-title, instead of cutting them off.
constexpr int cTitleSlack = 112 - (16 + 92);

// The lookup matches the widget name against a fixed list of fifteen controls of the form. A name
// outside that list, or a control whose widget name differs, gives nullptr, and the layout test
// asserts on that.
Gtk::Widget* Control(TfmxKelvane& F, const std::string& Name) {
  for (Gtk::Widget* w : std::vector<Gtk::Widget*>{
           F.imgBackground, F.txtCreateDesktopIcon, F.btnInstall, F.lstLogFrame, F.txtTitle, F.btnClose,
           F.swiCreateDesktopIcon, F.swiPrepare4FMXLinux, F.txtPrepare4FMXLinux, F.swiPrepareGTKBroadway,
           F.txtPrepareGTKBroadway, F.txtSubTitle, F.imgLogo, F.lblIPv4, F.Text1})
    if (w->get_name() == Name) return w;
  return nullptr;
}

// The parameter is the root mode, so each place is checked with Install and with Close shown.
class Layout : public WindowFixture, public testing::WithParamInterface<bool> {};

TEST_P(Layout, EveryControlSitsAtItsPlaceInAFixedClientArea) {
  SI::FRunWithRootRights = GetParam();  // root mode shows Close instead of Install
  // The window is shown and drawn first, because allocations are only real after the toolkit has
  // laid it out.
  auto form = MakeWindow(true);

  EXPECT_EQ(form->get_allocated_width(), 652);
  EXPECT_EQ(form->get_allocated_height(), 528);
  EXPECT_FALSE(form->get_resizable());

  // btnInstall and btnClose share one place. Only the button of the current mode is visible, and
  // the hidden one is skipped below.
  const TPlace places[] = {
      {"imgBackground", 524, 16, 120, 113},        {"txtCreateDesktopIcon", 94, 417, 443, 27},
      {"btnInstall", 536, 487, 108, 27},           {"lstLogFrame", 8, 137, 636, 272},
      {"txtTitle", 8, 16, 508, 92},                {"btnClose", 536, 487, 108, 27},
      {"swiCreateDesktopIcon", 8, 417, 0, 0},      {"swiPrepare4FMXLinux", 8, 452, 0, 0},
      {"txtPrepare4FMXLinux", 94, 452, 443, 27},   {"swiPrepareGTKBroadway", 8, 487, 0, 0},
      {"txtPrepareGTKBroadway", 94, 487, 442, 27}, {"txtSubTitle", 8, 112, 508, 17},
      {"imgLogo", 536, 417, 108, 40},              {"lblIPv4", 536, 465, 108, 19},
      {"Text1", 536, 452, 108, 14},
  };
  for (const TPlace& p : places) {
    SCOPED_TRACE(p.Name);
    Gtk::Widget* control = Control(*form, p.Name);
    ASSERT_NE(control, nullptr);
    // A hidden control has no allocation worth checking.
    if (!control->get_visible()) continue;
    Gtk::Allocation a = control->get_allocation();
    EXPECT_EQ(a.get_x(), p.X);
    EXPECT_EQ(a.get_y(), p.Y);
    // Entries with W 0 check only the position, because the toolkit sizes these controls itself.
    if (p.W) {
      int w = 0, h = 0;
      // The size request shows what the window asked for, and the allocation below shows what the
      // toolkit granted.
      control->get_size_request(w, h);
      EXPECT_EQ(w, p.W);
      EXPECT_EQ(h, p.H);
      EXPECT_EQ(a.get_width(), p.W);
      if (std::string(p.Name) == "txtTitle") {
        EXPECT_GE(a.get_height(), p.H);
        // cTitleSlack is 112 - 108 = 4, so the title may be 92 to 96 high. That reaches exactly to
        // the sub-title's top at y 112.
        EXPECT_LE(a.get_height(), p.H + cTitleSlack);
      } else {
        EXPECT_EQ(a.get_height(), p.H);
      }
    }
  }
  // Both pictures fill their boxes as far as their proportions allow.
  auto background = form->imgBackground->get_pixbuf();
  EXPECT_EQ(background->get_width(), 120);
  EXPECT_EQ(background->get_height(), 113);
  auto logo = form->imgLogo->get_pixbuf();
  // The logo takes the box's full 108 width, and its proportions then give 25 of the 40 rows.
  EXPECT_EQ(logo->get_width(), 108);
  EXPECT_EQ(logo->get_height(), 25);
}

INSTANTIATE_TEST_SUITE_P(Window, Layout, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "RootMode" : "UserMode"); });

// The window is checked right after creation and is not shown.
TEST_F(WindowFixture, ControlsStartWithTheirTextsAndStates) {
  auto form = MakeWindow();
  struct TText {
    Gtk::Label* Label;
    const char* Text;
  };
  for (const TText& t : std::vector<TText>{
           {form->txtTitle, "Installer for PAServer-37 for Linux Debian/Ubuntu"},
           {form->txtSubTitle, "The PAServer is protected by copyright of Embarcadero Technologies, Inc."},
           {form->txtCreateDesktopIcon, "Create Desktop Icon for PA Server"},
           {form->txtPrepare4FMXLinux, "Prepare usage of FMX Linux for GUI Application"},
           {form->txtPrepareGTKBroadway, "Prepare usage of GTK-Broadway to run as web app"},
           {form->lblIPv4, "IPv4"},
           {form->Text1, "IP Address for connection"},
       })
    EXPECT_EQ(t.Label->get_text(), t.Text);
  EXPECT_EQ(form->btnInstall->get_label(), "Install");
  EXPECT_EQ(form->btnClose->get_label(), "Close");

  struct TSwitch {
    Gtk::Switch* Switch;
    bool On;
  };
  // The desktop icon and FMX Linux switches start on and GTK-Broadway starts off. All three start
  // enabled.
  for (const TSwitch& s : std::vector<TSwitch>{
           {form->swiCreateDesktopIcon, true}, {form->swiPrepare4FMXLinux, true}, {form->swiPrepareGTKBroadway, false}}) {
    SCOPED_TRACE(s.Switch->get_name());
    EXPECT_EQ(s.Switch->get_active(), s.On);
    EXPECT_TRUE(s.Switch->get_sensitive());
  }
}

TEST_F(WindowFixture, TheAddressLabelExplainsItselfUnderThePointer) {
  auto form = MakeWindow(true);
  // Onto the label, then a little within it: the hover starts the tool tip.
  Gtk::Allocation a = form->lblIPv4->get_allocation();
  // The coordinates are relative to the window. With lblIPv4 at (536, 465), the pointer goes to
  // (586, 474), waits 0.1 s, then moves on to (588, 475).
  Pointer(*form, std::to_string(a.get_x() + 50) + " " + std::to_string(a.get_y() + 9) + " sleep 0.1 mousemove --window " +
                     std::to_string(gdk_x11_window_get_xid(form->get_window()->gobj())) + " " +
                     std::to_string(a.get_x() + 52) + " " + std::to_string(a.get_y() + 10));
  std::string shown;
  // Any visible top-level window other than the form that has the tool tip type hint counts as the
  // tool tip. Its first text label is the text that was shown. PumpUntil gives up after 60 s.
  ASSERT_TRUE(PumpUntil([&] {
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
      if (w != form.get() && w->get_visible() && w->get_type_hint() == Gdk::WINDOW_TYPE_HINT_TOOLTIP)
        shown = LabelText(w);
    return !shown.empty();
  })) << "no tool tip came up";
  // The text is compared verbatim, including its "\r\n" breaks and the spaces before them.
  EXPECT_EQ(shown,
            "IPv4 Address of PAServer:\r\nYou need this information to \r\nsetup the connection in the \r\n"
            "profile manager of the target \r\nplatform.");
}

TEST_F(WindowFixture, FontsAndColoursComeFromTheStyle) {
  auto form = MakeWindow();
  const Gdk::RGBA steelBlue("#4682B4"), dimGrey("#696969");
  struct TLook {
    Gtk::Widget* Widget;
    const char* FamilyStart;  // null: the theme's
    int SizePx;               // 0: the theme's
    const Gdk::RGBA* Colour;  // null: the theme's
  };
  for (const TLook& l : std::vector<TLook>{
           {form->txtTitle, "Bahnschrift", 40, &steelBlue},
           {form->txtSubTitle, "Bahnschrift", 0, &steelBlue},
           {form->txtCreateDesktopIcon, "Bahnschrift", 18, &steelBlue},
           {form->txtPrepare4FMXLinux, "Bahnschrift", 18, &steelBlue},
           {form->txtPrepareGTKBroadway, "Bahnschrift", 18, &steelBlue},
           {form->btnInstall, "Bahnschrift", 18, &steelBlue},
           {form->btnClose, "Bahnschrift", 18, &steelBlue},
           {form->lblIPv4, "Consolas", 0, nullptr},
           {form->Text1, nullptr, 8, &dimGrey},
       }) {
    SCOPED_TRACE(l.Widget->get_name());
    auto style = l.Widget->get_style_context();
    // The font and colour are taken for the widget's current state, since a style can differ per
    // state.
    Pango::FontDescription font = style->get_font(style->get_state());
    if (l.FamilyStart) {
      // Only the start of the family is compared, so a longer family string that begins with the
      // name still matches.
      EXPECT_EQ(font.get_family().substr(0, std::strlen(l.FamilyStart)), l.FamilyStart);
    }
    if (l.SizePx) {
      // GTK keeps a size given in pixels as points at 96 dots per inch.
      EXPECT_FALSE(font.get_size_is_absolute());
      // For example, 40 px gives 40 * 1024 * 3 / 4 = 30720 Pango units, that is 30 points. 8 px
      // gives 6144, or 6 points.
      EXPECT_EQ(font.get_size(), l.SizePx * PANGO_SCALE * 3 / 4);
    }
    if (l.Colour) {
      // The style's colour must equal the parsed hex colour in all four channels.
      EXPECT_EQ(style->get_color(style->get_state()), *l.Colour);
    }
  }
}

// ---- log header -------------------------------------------------------------------

struct THeaderCase {
  // Language and Region are fed into the system facts. LanguageAndRegion is the wording expected
  // in the first log line, and LanguageLine is the expected fifth line.
  const char* Name;
  bool Root;
  std::uint32_t UID;
  const char* User;
  const char* Language;
  const char* Region;
  const char* LanguageAndRegion;  // as the first line names it
  const char* LanguageLine;
};

class Header : public WindowFixture, public testing::WithParamInterface<THeaderCase> {};

TEST_P(Header, HoldsTheMachinesFactsAndSetsUpTheMode) {
  const THeaderCase& c = GetParam();
  // The facts are set before the window is made, and the fixture's TearDown puts back the previous
  // values.
  SI::FRunWithRootRights = c.Root;
  SI::FUID = c.UID;
  SI::FUserName = c.User;
  SI::FLanguage = c.Language;
  SI::FRegion = c.Region;

  // The two readings bracket the creation, so the log's stamp must be one of the seconds between
  // them.
  std::time_t before = std::time(nullptr);
  auto form = MakeWindow();
  std::time_t after = std::time(nullptr);

  TLines log = form->LogLines();
  // Root mode adds one warning line after the seven header lines.
  ASSERT_EQ(log.size(), c.Root ? 8u : 7u);
  std::string start = std::string("Application started on ") + cPrettyName + " for " + c.User + " in " +
                      c.LanguageAndRegion + " at ";
  // The fixed start is compared first. Then only the remainder must be one of the accepted stamps.
  ASSERT_EQ(log[0].substr(0, start.size()), start);
  EXPECT_TRUE(StampsBetween(before, after).count(log[0].substr(start.size())))
      << "no time between start and end of FormCreate: " << log[0];
  // log[0] is taken over as it stands, because its stamp has already been checked above.
  TLines expected{log[0],
                  "Lib version: Ombrix V1.0.1.13 for Delphi 13.0",
                  std::string("Distribution: ") + cPrettyName,
                  std::string("User: ") + c.User + " (" + std::to_string(c.UID) + ")",
                  c.LanguageLine,
                  "Kernel: " + SI::FKernel.PrettyName(),
                  "CPU: " + SI::FCPU.PrettyName()};
  if (c.Root) expected.push_back("Attention: This installer must run without root rights in the user context!");
  EXPECT_EQ(log, expected);
  EXPECT_EQ(form->get_title(), std::string("Delphi 13.0 Kelvane for ") + cPrettyName);

  // Root mode swaps Install for Close and makes none of the package lists. That is why
  // PackageToInstall is asserted before it is dereferenced.
  EXPECT_EQ(form->btnInstall->get_visible(), !c.Root);
  EXPECT_EQ(form->btnClose->get_visible(), c.Root);
  EXPECT_EQ(I::Required4FMXLinux(*form) != nullptr, !c.Root);
  EXPECT_EQ(I::RequiredGTKBroadway(*form) != nullptr, !c.Root);
  ASSERT_EQ(I::PackageToInstall(*form) != nullptr, !c.Root);
  if (!c.Root) {
    EXPECT_EQ(I::PackageToInstall(*form)->Count(), 0);
  }
  EXPECT_EQ(I::InstalledPackages(*form), nullptr);  // read when shown
  // Nothing is extracted or downloaded, and no exception reached the default handling while the
  // window was made.
  EXPECT_FALSE(I::Extracted(*form));
  EXPECT_FALSE(I::ExtractFailed(*form));
  EXPECT_EQ(I::DownloadedPA(*form), "");
  EXPECT_TRUE(Failures.empty());
}

// Each case pairs a language and region with the name the first line gives them and the form the
// Language line takes.
const THeaderCase cHeaderCases[] = {
    {"User", false, 1000, "kvtest", "de", "CH", "German (Switzerland)", "Language: de-CH [UTF-8]"},
    {"Root", true, 0, "root", "en", "US", "English (United States)", "Language: en-US [UTF-8]"},
    // The id prints unsigned, as the system keeps it.
    {"LargestUserId", false, 4294967294u, "nfsnobody", "fr", "FR", "French (France)", "Language: fr-FR [UTF-8]"},
    // The language name is looked up first: it renames "C" for the Language line.
    {"CLocale", false, 1000, "kvtest", "C", "", "<default locale>", "Language: <default locale>- [UTF-8]"},
};
// The case names become the test names, so each must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Window, Header, testing::ValuesIn(cHeaderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- required packages ----------------------------------------------------------------

struct TPackagesCase {
  const char* Name;
  SI::TDistributionKind Kind;
  double Release;
  TLines FMXLinux;
  TLines GTKBroadway;
};

// The order matters, because the lists are compared as vectors. The older Ubuntu lists add
// libgl1-mesa-glx first for FMX Linux and libgl1-mesa-dev second for GTK-Broadway.
const TLines cFMXLinux{"libglu1-mesa", "libgtk-3-common", "libgstreamer1.0", "libgstreamer-plugins-base1.0"};
const TLines cFMXLinuxOldUbuntu{"libgl1-mesa-glx", "libglu1-mesa", "libgtk-3-common", "libgstreamer1.0",
                                "libgstreamer-plugins-base1.0"};
const TLines cGTKBroadway{"xorg", "libosmesa-dev", "libgtk-3-bin"};
const TLines cGTKBroadwayOldUbuntu{"xorg", "libgl1-mesa-dev", "libosmesa-dev", "libgtk-3-bin"};

class RequiredPackages : public WindowFixture, public testing::WithParamInterface<TPackagesCase> {};

TEST_P(RequiredPackages, FollowTheDistributionAndItsRelease) {
  SI::FDistribution.Kind = GetParam().Kind;
  // Release is a double, so "23.10" is written 23.1. In these cases only Ubuntu up to 23.04 gets
  // the older lists. Mint 21.3 and Debian 12 get the newer lists.
  SI::FDistribution.Release = GetParam().Release;
  auto form = MakeWindow();
  // Lines turns a missing list into an empty vector, so a null list fails here against the
  // non-empty expectations.
  EXPECT_EQ(Lines(I::Required4FMXLinux(*form)), GetParam().FMXLinux);
  EXPECT_EQ(Lines(I::RequiredGTKBroadway(*form)), GetParam().GTKBroadway);
}

const TPackagesCase cPackagesCases[] = {
    {"Ubuntu2204", SI::TDistributionKind::Ubuntu, 22.04, cFMXLinuxOldUbuntu, cGTKBroadwayOldUbuntu},
    {"Ubuntu2304", SI::TDistributionKind::Ubuntu, 23.04, cFMXLinuxOldUbuntu, cGTKBroadwayOldUbuntu},
    {"Ubuntu2310", SI::TDistributionKind::Ubuntu, 23.1, cFMXLinux, cGTKBroadway},
    {"Ubuntu2404", SI::TDistributionKind::Ubuntu, 24.04, cFMXLinux, cGTKBroadway},
    {"Mint21", SI::TDistributionKind::Mint, 21.3, cFMXLinux, cGTKBroadway},
    {"Debian12", SI::TDistributionKind::Debian, 12, cFMXLinux, cGTKBroadway},
};
INSTANTIATE_TEST_SUITE_P(Window, RequiredPackages, testing::ValuesIn(cPackagesCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- show and destroy -----------------------------------------------------------------

TEST_F(WindowFixture, FormDestroyReleasesTheListsThatWereMade) {
  // Both modes run in one test. Each form is released by its unique_ptr at the end of its pass.
  for (bool root : {false, true}) {
    SCOPED_TRACE(root ? "root mode" : "user mode");
    SI::FRunWithRootRights = root;
    auto form = MakeWindow();
    form->FormShow();
    ASSERT_NE(I::InstalledPackages(*form), nullptr);
    // The test needs dpkg on the machine running it, with at least one package installed.
    EXPECT_GT(I::InstalledPackages(*form)->Count(), 0);  // this machine's dpkg list
    // In root mode the three lists were never made, so their null checks hold there too.
    form->FormDestroy();
    EXPECT_EQ(I::InstalledPackages(*form), nullptr);
    EXPECT_EQ(I::Required4FMXLinux(*form), nullptr);
    EXPECT_EQ(I::RequiredGTKBroadway(*form), nullptr);
    EXPECT_EQ(I::PackageToInstall(*form), nullptr);
  }
  // Failures is checked across both passes: neither the show nor the destroy may have reached the
  // default handling.
  EXPECT_TRUE(Failures.empty());
}

TEST_F(WindowFixture, FailureOfTheShowHandlerGoesToTheDefaultHandling) {
  // No package manager for an unknown distribution: nothing else is read.
  SI::FDistribution.Kind = SI::TDistributionKind::Unknown;
  // Showing goes through the event loop, so the exception from the show handler reaches
  // Application.OnException. main routes that into Failures instead of letting it end the test.
  auto form = MakeWindow(true);
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_NE(Failures[0].find("not supported"), std::string::npos) << Failures[0];
  EXPECT_EQ(I::InstalledPackages(*form), nullptr);
  // The label keeps its start text and the window stays visible after the failure.
  EXPECT_EQ(form->lblIPv4->get_text(), "IPv4");
  EXPECT_TRUE(form->get_visible());
}

// ---- switches ---------------------------------------------------------------------------

TEST_F(WindowFixture, GTKBroadwayNeedsFMXLinux) {
  // Turning FMX Linux off also turns GTK-Broadway off and disables it. Turning FMX Linux on again
  // only enables GTK-Broadway and leaves it off.
  auto form = MakeWindow();
  Gtk::Switch& fmx = *form->swiPrepare4FMXLinux;
  Gtk::Switch& gtk = *form->swiPrepareGTKBroadway;
  struct TStep {
    const char* What;
    Gtk::Switch* Turn;
    bool On;
    bool GtkOn, GtkEnabled;  // afterwards
  };
  const TStep steps[] = {
      {"GTK-Broadway on", &gtk, true, true, true},
      {"FMX Linux off", &fmx, false, false, false},
      {"FMX Linux on again", &fmx, true, false, true},
      {"GTK-Broadway on again", &gtk, true, true, true},
      {"FMX Linux off again", &fmx, false, false, false},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.What);
    s.Turn->set_active(s.On);  // as a click does: through the switch's own signal
    EXPECT_EQ(gtk.get_active(), s.GtkOn);
    EXPECT_EQ(gtk.get_sensitive(), s.GtkEnabled);
    // The desktop icon switch is not tied to the other two and stays on through every step.
    EXPECT_TRUE(form->swiCreateDesktopIcon->get_active());
  }
}

// ---- links ------------------------------------------------------------------------------------

class Links : public WindowFixture {
protected:
  void SetUp() override {
    WindowFixture::SetUp();
    char tmpl[] = "/tmp/kvlinks-XXXXXX";
    // mkdtemp writes the created name back into tmpl. A failure stops the test before PATH is
    // changed.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    FRecord = FDir + "/opened";
    // A stand-in for `open` that only notes what it was asked to open.
    std::ofstream(FDir + "/open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << FRecord << "'\n";
    ::chmod((FDir + "/open").c_str(), 0755);
    // getenv can return null, so the old PATH is saved as an empty string then, ready for
    // TearDown.
    FPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (FDir + ":" + FPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", FPath.c_str(), 1);
    std::system(("rm -rf '" + FDir + "'").c_str());
    WindowFixture::TearDown();
  }
  TLines Opened() {
    // A file not yet written fails to open, and the loop then yields an empty list.
    std::ifstream f(FRecord);
    TLines r;
    for (std::string line; std::getline(f, line);) r.push_back(line);
    return r;
  }
  std::string FDir, FRecord, FPath;
};

TEST_F(Links, ClickingTheLogoOrTheSubTitleOpensItsAddress) {
  auto form = MakeWindow(true);
  // Both addresses are pinned here, because the clicks below are checked against these constants.
  const std::string docs = KelvaneFmx::cServerDocumentation, site = KelvaneFmx::cVendorSite;
  EXPECT_EQ(docs, "https://docwiki.embarcadero.com/RADStudio/en/PAServer,_the_Platform_Assistant_Server_Application");
  EXPECT_EQ(site, "https://www.embarcadero.com");

  Pointer(*form, Centre(*form->imgLogo) + " click 1");
  // The record appears only after the click's events have been handled, so the loop pumps until
  // one line is present.
  ASSERT_TRUE(PumpUntil([&] { return Opened().size() == 1; }));
  EXPECT_EQ(Opened(), TLines{docs});
  // Pressed on the logo but let go beside it: no click. The sub-title's
  // click after it shows that the pointer's way has been handled.
  Pointer(*form, Centre(*form->imgLogo) + " mousedown 1 mousemove --window " +
                     std::to_string(gdk_x11_window_get_xid(form->get_window()->gobj())) + " 300 300 mouseup 1");
  Pointer(*form, Centre(*form->txtSubTitle) + " click 1");
  ASSERT_TRUE(PumpUntil([&] { return Opened().size() == 2; }));
  // Exactly two lines: the press that was released away from the logo added none.
  EXPECT_EQ(Opened(), (TLines{docs, site}));
  // Seven lines are the user-mode header, so opening a link logged nothing.
  EXPECT_EQ(form->LogCount(), 7);  // nothing logged
}

// A browser may stay in the foreground of `open` for as long as it runs; the
// window must not wait for it.
TEST_F(Links, TheWindowKeepsDrawingWhileTheBrowserRuns) {
  // The script waits up to 200 × 0.1 s for release to exist and then creates ended.
  const std::string release = FDir + "/release", ended = FDir + "/ended";
  std::ofstream(FDir + "/open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << FRecord << "'\n"
                                << "for i in $(seq 200); do [ -e '" << release << "' ] && break; sleep 0.1; done\n"
                                << "touch '" << ended << "'\n";
  // The script is rewritten before the window exists, so the click below runs this waiting
  // version.
  auto form = MakeWindow(true);
  Pointer(*form, Centre(*form->imgLogo) + " click 1");
  ASSERT_TRUE(PumpUntil([&] { return Opened().size() == 1; }));

  // The draw is asked for while the script is still waiting, so a draw proves the window is not
  // blocked by it.
  EXPECT_TRUE(PumpUntilDrawn(*form, [&] { form->queue_draw(); }));
  EXPECT_FALSE(Platform::FileExists(ended)) << "drawn only once the browser had gone";
  // Creating the release file lets the script finish.
  std::ofstream{release};
  // The test waits for the script to end, so it does not outlive the directory that TearDown
  // removes.
  EXPECT_TRUE(PumpUntil([&] { return Platform::FileExists(ended); }));
  EXPECT_EQ(Opened(), TLines{KelvaneFmx::cServerDocumentation});
}

TEST_F(Links, AMissingOpenProgramChangesNothing) {
  ::setenv("PATH", "/nonexistent", 1);
  auto form = MakeWindow();
  form->imgLogoClick();
  form->txtSubTitleClick();
  // The log still holds only the seven header lines, and no failure was reported.
  EXPECT_EQ(form->LogCount(), 7);
  EXPECT_TRUE(Failures.empty());
}

// ---- log list ---------------------------------------------------------------------------------

int SelectedRow(TfmxKelvane& F) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  // -1 means no row is selected.
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(F.lstLog->gobj()), &model, &iter)) return -1;
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  // The log is a flat list, so the first index is the row.
  int row = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  return row;
}

// True when the whole row lies inside the visible part of the log.
bool RowFullyVisible(TfmxKelvane& F, int Row) {
  GdkRectangle visible, cell;
  gtk_tree_view_get_visible_rect(F.lstLog->gobj(), &visible);
  GtkTreePath* path = gtk_tree_path_new_from_indices(Row, -1);
  gtk_tree_view_get_background_area(F.lstLog->gobj(), path, nullptr, &cell);
  gtk_tree_path_free(path);
  // The background area is in bin-window coordinates, whose 0 is the top of the scrolled view, so
  // only the visible height matters and not visible.y. A zero height means the row has no area,
  // which counts as not visible.
  return cell.height > 0 && cell.y >= 0 && cell.y + cell.height <= visible.height;
}

TEST_F(WindowFixture, EveryNewLineIsSelectedAndInViewWhenTheLogIsDrawn) {
  auto form = MakeWindow(true);
  int draws = 0;
  form->lstLog->signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        ++draws;
        return false;
      },
      true);
  // The header lines written at creation are the start of the expected log.
  TLines appended = form->LogLines();
  // One line at a time with a frame in between, then bursts far longer than
  // the log shows, then one line again.
  for (int burst : {1, 1, 300, 2000, 1}) {
    SCOPED_TRACE(burst);
    for (int i = 0; i < burst; ++i) {
      // Lines where i % 3 == 0 (i = 0, 3, 6, …) end with their own "\n" to show it is kept as
      // given.
      std::string line = "line " + std::to_string(appended.size()) + (i % 3 == 0 ? " with its own line end\n" : "");
      form->AddToLog(line);
      appended.push_back(line);
      // The selection follows each append at once, before any event is handled.
      ASSERT_EQ(SelectedRow(*form), static_cast<int>(appended.size()) - 1);
    }
    // The count is reset so that only a draw after this burst counts.
    draws = 0;
    ASSERT_TRUE(PumpUntil([&] { return draws > 0; }));
    EXPECT_EQ(SelectedRow(*form), static_cast<int>(appended.size()) - 1);
    EXPECT_TRUE(RowFullyVisible(*form, static_cast<int>(appended.size()) - 1));
  }
  EXPECT_EQ(form->LogLines(), appended);  // unchanged, line ends included
}

TEST_F(WindowFixture, LogLinesAreDrawnInTheLogsOwnMonospaceFace) {
  auto form = MakeWindow();
  std::vector<Gtk::CellRenderer*> cells = form->lstLog->get_column(0)->get_cells();
  ASSERT_EQ(cells.size(), 1u);
  PangoFontDescription* font = nullptr;
  // g_object_get hands back a copy of the boxed font description, which is freed below.
  g_object_get(cells[0]->gobj(), "font-desc", &font, nullptr);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(std::string(pango_font_description_get_family(font)).substr(0, 8), "Consolas");
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(font));
  // The log uses an absolute 10-pixel size, 10 * 1024 units, unlike the labels' sizes, which are
  // kept as points.
  EXPECT_EQ(pango_font_description_get_size(font), 10 * PANGO_SCALE);
  pango_font_description_free(font);
  // Fixed height mode gives every row the same height. RowFullyVisible's check relies on that row
  // geometry.
  EXPECT_TRUE(form->lstLog->get_fixed_height_mode());
}

TEST_F(WindowFixture, LogInBackgroundThreadOnTheUIThreadAppendsAtOnce) {
  auto form = MakeWindow();
  form->LogInBackgroundThread("from the UI thread");
  // No event was handled in between.
  EXPECT_EQ(form->LogLines().back(), "from the UI thread");
  // The new line is already selected, with no pumping needed.
  EXPECT_EQ(SelectedRow(*form), form->LogCount() - 1);
}

}  // namespace

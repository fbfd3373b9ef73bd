// Language, region and encoding from LANG; the invoking user behind root;
// what a user record says of itself. The user lists are read from a fixture
// password database in probe_test.py (UserDatabase): the machine's own may
// change under a running test.
#include "SystemInfoFixture.h"

#include <pwd.h>

namespace kvtest {
namespace {

using Platform::TEncoding;

enum class Enc { Unset, ASCII, UTF8, ANSI };

// Maps a row's expectation to the address of the matching TEncoding object, or null for Unset, so
// the check below compares addresses: ReadLocale must point FEncoding at that very object.
const TEncoding* EncodingOf(Enc e) {
  switch (e) {
    case Enc::ASCII: return &TEncoding::ASCII();
    case Enc::UTF8: return &TEncoding::UTF8();
    case Enc::ANSI: return &TEncoding::ANSI();
    case Enc::Unset: break;
  }
  return nullptr;
}

struct LangRow {
  std::optional<std::string> Lang;  // nullopt: unset
  std::string Language, Region, EncodingStr;
  Enc Encoding;
};

// Per the rows, only a value with a dot is split: "de_DE" stays whole as the language, and so does
// "zh_Hant_TW" with its two underscores. A second dot keeps language and region but drops the
// encoding. The encoding string is kept verbatim, yet only some spellings map to UTF8; "utf8", a
// modifier or an empty string after the dot give ASCII.
TEST_F(SystemInfoTest, ReadLocaleSplitsLangIntoLanguageRegionAndEncoding) {
  const LangRow rows[] = {
      {"de_CH.UTF-8", "de", "CH", "UTF-8", Enc::UTF8},
      {"en_US.utf-8", "en", "US", "utf-8", Enc::UTF8},
      {"en_US.utf8", "en", "US", "utf8", Enc::ASCII},
      {"fr_FR.ISO-8859-1", "fr", "FR", "ISO-8859-1", Enc::ANSI},
      {"pt_BR.latin-1", "pt", "BR", "latin-1", Enc::ANSI},
      {"sr_RS.UTF-8@latin", "sr", "RS", "UTF-8@latin", Enc::ASCII},
      {"C.UTF-8", "C", "", "UTF-8", Enc::UTF8},
      {"zh_Hant_TW.UTF-8", "zh_Hant_TW", "", "UTF-8", Enc::UTF8},
      {"en_US.", "en", "US", "", Enc::ASCII},
      {"en_US.UTF-8.x", "en", "US", "", Enc::Unset},
      {"de_DE", "de_DE", "", "", Enc::Unset},
      {"C", "C", "", "", Enc::Unset},
      {"", "", "", "", Enc::Unset},
      {std::nullopt, "", "", "", Enc::Unset},
  };
  for (const LangRow& r : rows) {
    SCOPED_TRACE(r.Lang.value_or("(unset)"));
    // Facts are reset per row so that a value left by the previous row cannot pass for this one's.
    ResetFacts();
    // An unset LANG and an empty one are separate rows; both must leave every fact empty and no
    // encoding.
    if (r.Lang)
      ::setenv("LANG", r.Lang->c_str(), 1);
    else
      ::unsetenv("LANG");
    Info::ReadLocale();
    EXPECT_EQ(Info::FLanguage, r.Language);
    EXPECT_EQ(Info::FRegion, r.Region);
    EXPECT_EQ(Info::FEncodingStr, r.EncodingStr);
    EXPECT_EQ(Info::FEncoding, EncodingOf(r.Encoding));
  }
}

struct InvokerRow {
  const char* Name;
  std::map<std::string, std::string> Env;
  std::uint32_t UID;
  std::string UserName;
};

// Root reads the user who started it from the environment. "nobody" (65534)
// has a password entry on every Debian and Ubuntu machine.
TEST_F(SystemInfoTest, ReadInvokingUserFollowsTheEnvironmentInItsOrder) {
  // The name is read from the password database, so the first row checks that a PKEXEC_UID with an
  // entry takes its name from there.
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string nobodyName = nobody->pw_name;
  // Rows show the order: a nonzero numeric PKEXEC_UID, then SUDO_USER with SUDO_UID, then LOGNAME,
  // then USER, else "?". An id that is empty or not a number leaves the UID at 4294967295, the
  // largest uint32_t, while the name is still sought further down.
  const InvokerRow rows[] = {
      {"pkexec names a user", {{"PKEXEC_UID", "65534"}, {"SUDO_USER", "user2"}}, 65534, nobodyName},
      {"pkexec 0 passes to sudo", {{"PKEXEC_UID", "0"}, {"SUDO_USER", "user2"}, {"SUDO_UID", "1001"}}, 1001, "user2"},
      {"pkexec not a number", {{"PKEXEC_UID", "x"}, {"LOGNAME", "root"}}, 4294967295u, "root"},
      {"pkexec without entry keeps its id", {{"PKEXEC_UID", "4000000"}, {"USER", "u"}}, 4000000, "u"},
      {"pkexec empty", {{"PKEXEC_UID", ""}}, 4294967295u, "?"},
      {"sudo without uid", {{"SUDO_USER", "user2"}, {"LOGNAME", "l"}}, 0, "user2"},
      {"sudo uid not a number", {{"SUDO_USER", "user2"}, {"SUDO_UID", "-1"}}, 4294967295u, "user2"},
      {"sudo user empty but set", {{"SUDO_USER", ""}, {"LOGNAME", "l"}}, 0, ""},
      {"sudo uid alone is ignored", {{"SUDO_UID", "1001"}, {"LOGNAME", "l"}}, 0, "l"},
      {"logname before user", {{"LOGNAME", "l"}, {"USER", "u"}}, 0, "l"},
      {"user", {{"USER", "u"}}, 0, "u"},
      {"values taken untrimmed", {{"USER", " u "}}, 0, " u "},
      {"none", {}, 0, "?"},
  };
  for (const InvokerRow& r : rows) {
    SCOPED_TRACE(r.Name);
    ResetFacts();
    // The none row's "?" holds only if no variable beyond r.Env is set.
    SetOnlyEnv(r.Env);
    Info::ReadInvokingUser();
    EXPECT_EQ(Info::FUID, r.UID);
    EXPECT_EQ(Info::FUserName, r.UserName);
  }
}

// Only the home directory decides, by a case-sensitive "/home/" prefix: "/home/" itself counts,
// while "/home", "/HOME/alice" and "/var/home/alice" do not.
TEST_F(SystemInfoTest, InteractiveUserIsAHomeUnderSlashHome) {
  const std::pair<const char*, bool> rows[] = {
      {"/home/alice", true}, {"/home/syslog", true}, {"/home/", true}, {"/home", false},
      {"/HOME/alice", false}, {"/var/home/alice", false}, {"/root", false}, {"", false},
  };
  for (const auto& [home, interactive] : rows) {
    SCOPED_TRACE(home);
    Info::TUser user;
    user.HomeDirectory = home;
    user.ShellProgram = "/usr/sbin/nologin";  // the shell plays no part
    EXPECT_EQ(user.IsInteractiveUser(), interactive);
  }
}

TEST_F(SystemInfoTest, CurrentUserIsTheOneInFUID) {
  // The user is current exactly when UserID equals this global.
  Info::FUID = 1000;
  Info::TUser user;
  user.UserID = 1000;
  EXPECT_TRUE(user.IsCurrentUser());
  user.UserID = 0;
  EXPECT_FALSE(user.IsCurrentUser());
}

}  // namespace
}  // namespace kvtest

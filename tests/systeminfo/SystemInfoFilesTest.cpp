// The release files and /proc/cpuinfo, read from files of the test's own.
#include "SystemInfoFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvtest {
namespace {

using Kind = Info::TDistributionKind;

// Fixture that writes release files into a temporary folder of its own and reads them with
// ReadDistributionFrom. The result lands in the static Info::FDistribution, which D() returns.
class ReleaseFileTest : public SystemInfoTest {
protected:
  // Reads an os-release made of Text (and lsb-release Lsb when given).
  void ReadOs(const std::string& Text, const std::optional<std::string>& Lsb = std::nullopt) {
    // FOs keeps the os-release path so tests can compare it with SourceFile.
    FOs = FDir.Write("os-release", Text);
    if (Lsb) FDir.Write("lsb-release", *Lsb);
    // The lsb-release path is passed even when nothing was written there, so a missing lsb-release
    // is part of what gets read.
    Info::ReadDistributionFrom(FOs, FDir.Path("lsb-release"));
  }
  void ReadLsbOnly(const std::string& Lsb) {
    FDir.Write("lsb-release", Lsb);
    // The os-release path is given but never written, so only lsb-release exists.
    Info::ReadDistributionFrom(FDir.Path("os-release"), FDir.Path("lsb-release"));
  }
  const Info::TDistribution& D() const { return Info::FDistribution; }

  TTempDir FDir;
  std::string FOs;
};

struct KindRow {
  const char* OsRelease;  // nullptr: no os-release
  const char* LsbRelease;  // nullptr: no lsb-release
  Kind Expected;
};

// Classification outcomes. ID matches regardless of case ("UBUNTU", "Debian", "FEDORA").
// Derivatives follow ID_LIKE: centos with "rhel fedora" becomes Fedora, while pop, elementary and
// zorin become Debian rather than Ubuntu. Matching is on whole words: "debianish", a single-quoted
// ID and ID_LIKE "suse Debian" all stay Unknown. "LinuxMint" without ID_LIKE is Unknown both as ID
// and as DISTRIB_ID.
TEST_F(ReleaseFileTest, ClassificationTakesTheFirstMatchingRule) {
  const KindRow rows[] = {
      {"ID=ubuntu\n", nullptr, Kind::Ubuntu},
      {"ID=UBUNTU\n", nullptr, Kind::Ubuntu},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", nullptr, Kind::Mint},
      {"ID=rhel\nID_LIKE=fedora\n", nullptr, Kind::RedHat},
      {"ID=centos\nID_LIKE=\"rhel fedora\"\n", nullptr, Kind::Fedora},
      {"ID=kali\nID_LIKE=debian\n", nullptr, Kind::Debian},
      {"ID=pop\nID_LIKE=\"ubuntu debian\"\n", nullptr, Kind::Debian},
      // Debian, Fedora and Ubuntu derivatives that name only "ubuntu" must
      // reach their package manager too.
      {"ID=elementary\nID_LIKE=ubuntu\n", nullptr, Kind::Debian},
      {"ID=zorin\nID_LIKE=ubuntu\n", nullptr, Kind::Debian},
      {"ID=debian\n", nullptr, Kind::Debian},
      {"ID=Debian\n", nullptr, Kind::Debian},
      {"ID=fedora\n", nullptr, Kind::Fedora},
      {"ID=FEDORA\n", nullptr, Kind::Fedora},
      {"ID=\"rhel\"\n", nullptr, Kind::RedHat},
      {"ID=debianish\n", nullptr, Kind::Unknown},
      {"ID=opensuse\nID_LIKE=\"suse Debian\"\n", nullptr, Kind::Unknown},
      {"ID=LinuxMint\n", nullptr, Kind::Unknown},
      {"ID='ubuntu'\n", nullptr, Kind::Unknown},
      {"ID=arch\n", nullptr, Kind::Unknown},
      {nullptr, "DISTRIB_ID=Ubuntu\n", Kind::Ubuntu},
      {nullptr, "DISTRIB_ID=LinuxMint\n", Kind::Unknown},
      {nullptr, "DISTRIB_ID=Debian\n", Kind::Debian},
      {nullptr, nullptr, Kind::Unknown},
  };
  for (const KindRow& r : rows) {
    SCOPED_TRACE(std::string(r.OsRelease ? r.OsRelease : "-") + " / " + (r.LsbRelease ? r.LsbRelease : "-"));
    // A fresh folder per row keeps files from earlier rows out.
    TTempDir dir;
    if (r.OsRelease) dir.Write("os-release", r.OsRelease);
    if (r.LsbRelease) dir.Write("lsb-release", r.LsbRelease);
    Info::ReadDistributionFrom(dir.Path("os-release"), dir.Path("lsb-release"));
    EXPECT_EQ(Info::FDistribution.Kind, r.Expected);
  }
}

// Values are unquoted into their fields, but Details keeps every line verbatim, quotes included.
// BaseID stays empty because there is no ID_LIKE line. The lsb-release written beforehand names a
// different ID and has no effect, because os-release exists.
TEST_F(ReleaseFileTest, QuotedOsReleaseIsReadWholeAndUnquoted) {
  const std::string text =
      "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n"
      "NAME=\"Ubuntu\"\n"
      "VERSION_ID=\"22.04\"\n"
      "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n"
      "VERSION_CODENAME=\"jammy\"\n"
      "ID=\"ubuntu\"\n";
  FDir.Write("lsb-release", "DISTRIB_ID=Debian\n");
  ReadOs(text);
  EXPECT_EQ(D().Kind, Kind::Ubuntu);
  EXPECT_EQ(D().KindStr(), "Ubuntu");
  EXPECT_EQ(D().ID, "ubuntu");
  EXPECT_EQ(D().BaseID, "");
  EXPECT_DOUBLE_EQ(D().Release, 22.04);
  EXPECT_EQ(D().CodeName, "jammy");
  EXPECT_EQ(D().PrettyName, "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(D().SourceFile, FOs);
  ASSERT_TRUE(D().Details.has_value());
  EXPECT_EQ(D().Details->Lines(),
            (std::vector<std::string>{"PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"", "NAME=\"Ubuntu\"", "VERSION_ID=\"22.04\"",
                                      "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"", "VERSION_CODENAME=\"jammy\"",
                                      "ID=\"ubuntu\""}));
}

// The comma check confirms the locale really switched, so the 22.04 result shows that VERSION_ID
// is parsed with a point regardless of locale.
TEST_F(ReleaseFileTest, ReleaseNumberIsReadWithAPointUnderACommaLocale) {
  UseLocale("de_DE.UTF-8");
  ASSERT_EQ(Platform::DecimalSeparator(), ",");
  ReadOs("ID=ubuntu\nVERSION_ID=\"22.04\"\n");
  EXPECT_DOUBLE_EQ(D().Release, 22.04);
}

// Empty strings and 0 are the expected values for fields the row's text does not set.
struct ValueRow {
  const char* Name;
  const char* Text;
  std::string ID, CodeName, PrettyName;
  double Release;
};

// Rows pin the key rules. The first key matching regardless of case wins. A blank before the key
// or before "=" hides the key. The value is everything after the first "=", including leading
// blanks. An empty VERSION_CODENAME falls back to VERSION's text after its first blank: brackets
// are removed in "11 (bullseye)" but kept in "LTS (Jammy Jellyfish)", and "7", having no blank, is
// taken whole. Release is set only for a plain number, so "22.10" gives 22.1, while "22.04.3",
// "rolling" and "22,04" give 0.
TEST_F(ReleaseFileTest, KeyValuesFollowTheLookupAndQuotingRules) {
  const ValueRow rows[] = {
      {"doubled quote kept once", "PRETTY_NAME=\"A \"\"B\"\" C\"\n", "", "", "A \"B\" C", 0},
      {"lone quote dropped", "PRETTY_NAME=\"A \"B C\"\n", "", "", "A B C", 0},
      {"single quotes stay", "ID='ubuntu'\n", "'ubuntu'", "", "", 0},
      {"one quote alone stays", "ID=\"\n", "\"", "", "", 0},
      {"first matching key wins, case ignored", "id=ubuntu\nID=debian\n", "ubuntu", "", "", 0},
      {"blank before key", " ID=ubuntu\n", "", "", "", 0},
      {"blank before =", "ID =ubuntu\n", "", "", "", 0},
      {"blank after = stays", "ID= ubuntu\n", " ubuntu", "", "", 0},
      {"first = splits", "PRETTY_NAME=a=b\n", "", "", "a=b", 0},
      {"codename from VERSION in brackets", "VERSION=\"11 (bullseye)\"\n", "", "bullseye", "", 0},
      {"empty codename falls back", "VERSION_CODENAME=\nVERSION=\"11 (bullseye)\"\n", "", "bullseye", "", 0},
      {"VERSION rest kept whole", "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n", "", "LTS (Jammy Jellyfish)", "", 0},
      {"VERSION without blank", "VERSION=7\n", "", "7", "", 0},
      {"codename wins over VERSION", "VERSION_CODENAME=jammy\nVERSION=\"11 (bullseye)\"\n", "", "jammy", "", 0},
      {"release 22.10 is a number", "VERSION_ID=22.10\n", "", "", "", 22.1},
      {"release with three parts", "VERSION_ID=22.04.3\n", "", "", "", 0},
      {"release rolling", "VERSION_ID=rolling\n", "", "", "", 0},
      {"release with comma", "VERSION_ID=22,04\n", "", "", "", 0},
      {"release whole", "VERSION_ID=\"12\"\n", "", "", "", 12},
      {"no keys", "# nothing here\n", "", "", "", 0},
  };
  for (const ValueRow& r : rows) {
    SCOPED_TRACE(r.Name);
    // Every row overwrites the same os-release in FDir, and no lsb-release is written.
    ReadOs(r.Text);
    EXPECT_EQ(D().ID, r.ID);
    EXPECT_EQ(D().CodeName, r.CodeName);
    EXPECT_EQ(D().PrettyName, r.PrettyName);
    EXPECT_DOUBLE_EQ(D().Release, r.Release);
  }
}

TEST_F(ReleaseFileTest, LsbReleaseIsReadOnlyWhenOsReleaseIsMissing) {
  const std::string lsb =
      "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\nDISTRIB_CODENAME=focal\n"
      "DISTRIB_DESCRIPTION=\"Ubuntu 20.04.6 LTS\"\nID_LIKE=debian\n";

  // os-release exists here but has no ID, and it still wins: lsb-release is not read, so Kind
  // stays Unknown.
  ReadOs("NAME=Something\n", lsb);  // present without ID: lsb is not consulted
  EXPECT_EQ(D().ID, "");
  EXPECT_EQ(D().SourceFile, FOs);
  EXPECT_EQ(D().Kind, Kind::Unknown);

  // Three os-release states are tried: absent, a link to a target that does not exist, and a link
  // to the folder itself. Each one must fall back to lsb-release.
  for (const char* osReleaseLink : {"", "missing-target", "."}) {
    SCOPED_TRACE(std::string("os-release: ") + (*osReleaseLink ? osReleaseLink : "absent"));
    TTempDir dir;
    // A link to a missing file, or to a folder, counts as no file.
    if (*osReleaseLink) {
      // The link target is relative to the link's folder, so "." points to the temporary folder.
      ASSERT_EQ(::symlink(osReleaseLink, dir.Path("os-release").c_str()), 0);
    }
    dir.Write("lsb-release", lsb);
    Info::ReadDistributionFrom(dir.Path("os-release"), dir.Path("lsb-release"));
    EXPECT_EQ(D().SourceFile, dir.Path("lsb-release"));
    EXPECT_EQ(D().Kind, Kind::Ubuntu);
    EXPECT_EQ(D().ID, "Ubuntu");
    // lsb-release's ID_LIKE line is ignored for BaseID.
    EXPECT_EQ(D().BaseID, "") << "lsb-release never gives a base";
    EXPECT_DOUBLE_EQ(D().Release, 20.04);
    EXPECT_EQ(D().CodeName, "focal");
    EXPECT_EQ(D().PrettyName, "Ubuntu 20.04.6 LTS");
    // Details holds all five lsb-release lines, ID_LIKE included.
    EXPECT_EQ(D().Details->Count(), 5);
  }

  // With neither file present, every text is empty and Release is 0. Details still exists but
  // holds no lines.
  TTempDir none;
  Info::ReadDistributionFrom(none.Path("os-release"), none.Path("lsb-release"));
  EXPECT_EQ(D().KindStr(), "Unknown");
  EXPECT_EQ(D().SourceFile, "");
  ASSERT_TRUE(D().Details.has_value());
  EXPECT_TRUE(D().Details->Empty());
  EXPECT_EQ(D().ID + D().BaseID + D().CodeName + D().PrettyName, "");
  EXPECT_EQ(D().Release, 0);
}

// A socket exists as a file but cannot be opened, even by root.
std::string MakeSocket(const TTempDir& Dir, const std::string& Name) {
  std::string path = Dir.Path(Name);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroed the whole struct, and copy fills at most sizeof sun_path - 1 bytes, so the last
  // byte keeps its zero.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // bind creates the socket file on disk, and closing fd leaves that file in place.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  return path;
}

// A socket path exists but cannot be opened as a file. Both readers must throw EInOutError for it
// rather than treat it as missing. For the distribution this happens even though a readable
// lsb-release is passed; Write returns that path.
TEST_F(ReleaseFileTest, UnreadableFilesRaiseTheFileError) {
  std::string sock = MakeSocket(FDir, "os-release");
  EXPECT_THROW(Info::ReadDistributionFrom(sock, FDir.Write("lsb-release", "DISTRIB_ID=Ubuntu\n")),
               Platform::EInOutError);
  EXPECT_THROW(Info::ReadCPUFrom(sock), Platform::EInOutError);
}

TEST_F(ReleaseFileTest, EncodingChosenFromLangDecodesTheReleaseFile) {
  const std::string latin1 = "PRETTY_NAME=\"Caf\xe9 OS\"\n";
  const std::string utf8 = "PRETTY_NAME=\"Caf\xc3\xa9 OS\"\n";
  const struct {
    const char* Lang;
    const char* Locale;
    const std::string& Bytes;
    std::string Pretty;
  } rows[] = {
      {"de_DE.UTF-8", "de_DE.UTF-8", utf8, "Caf\u00e9 OS"},
      {"fr_FR.ISO-8859-1", "fr_FR.ISO-8859-1", latin1, "Caf\u00e9 OS"},
      {"en_US.utf8", "en_US.UTF-8", utf8, "Caf?? OS"},
      {"de_DE", "de_DE.UTF-8", utf8, "Caf\u00e9 OS"},  // no encoding named: default decoding
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Lang);
    // ResetFacts clears FEncoding, and ReadLocale runs after setenv so that each row's LANG picks
    // the encoding before ReadOs.
    ResetFacts();
    UseLocale(r.Locale);
    ::setenv("LANG", r.Lang, 1);
    Info::ReadLocale();
    ReadOs(r.Bytes);
    EXPECT_EQ(D().PrettyName, r.Pretty);
  }
}

// ---- /proc/cpuinfo -------------------------------------------------------------

class CpuInfoTest : public SystemInfoTest {
protected:
  // Write returns the file's path, which goes straight to ReadCPUFrom. Each call overwrites the
  // same cpuinfo.
  void ReadCpu(const std::string& Text) { Info::ReadCPUFrom(FDir.Write("cpuinfo", Text)); }
  const Info::TCPU& C() const { return Info::FCPU; }
  TTempDir FDir;
};

// A line is split at its colons into key and value, each trimmed; only the first two fields count,
// so "a:b:c" gives a=b. A line without a colon is kept unchanged behind "//Format? ". Blank or
// empty lines add nothing.
TEST_F(CpuInfoTest, EachLineAddsItsEntryToDetails) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"processor\t: 0", {"processor=0"}},
      {"flags\t\t: fpu vme", {"flags=fpu vme"}},
      {"a:b:c", {"a=b"}},
      {"foo", {"//Format? foo"}},
      {"  foo ", {"//Format?   foo "}},
      {"   ", {}},
      {"", {}},
      {"empty value\t:", {"empty value="}},
      {":", {"="}},
  };
  for (const auto& [line, details] : rows) {
    SCOPED_TRACE(line);
    ReadCpu(std::string(line) + "\n");
    ASSERT_TRUE(C().Details.has_value());
    EXPECT_EQ(C().Details->Lines(), details);
  }
}

// Eight blocks whose first values are empty or unusable. VendorID, ModelName and CacheSize take
// the first non-empty value, so block 2's " other" is ignored. CPUMHz skips block 0's "0.000" and
// block 1's "fast" to reach 1992. LogicalCores counts the processor lines. Details has 8 × 6 = 48
// lines, since separator lines add none. Index 3 is block 0's MHz line, kept despite its zero.
TEST_F(CpuInfoTest, BlocksOfSeveralProcessorsAreSummed) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "processor\t: " + std::to_string(i) + "\n";
    text += "vendor_id\t: " + std::string(i == 0 ? "" : "GenuineIntel") + "\n";
    text += "model name\t: " + std::string(i == 0 ? "" : "Intel(R) Core(TM) i7") + (i == 2 ? " other" : "") + "\n";
    text += "cpu MHz\t\t: " + std::string(i == 0 ? "0.000" : i == 1 ? "fast" : i == 2 ? "1992.000" : "2400.5") + "\n";
    text += "cache size\t: " + std::string(i < 2 ? "" : "8192 KB") + "\n";
    text += "fpu\t\t: " + std::string(i == 7 ? "no" : "yes") + "\n";
    text += "\n";
  }
  ReadCpu(text);
  EXPECT_EQ(C().LogicalCores, 8);
  EXPECT_EQ(C().VendorID, "GenuineIntel");
  EXPECT_EQ(C().ModelName, "Intel(R) Core(TM) i7");
  EXPECT_DOUBLE_EQ(C().CPUMHz, 1992.0);
  EXPECT_EQ(C().CacheSize, "8192 KB");
  EXPECT_FALSE(C().FPU) << "the last fpu line decides";
  EXPECT_EQ(C().Details->Count(), 8 * 6);
  EXPECT_EQ((*C().Details)[3], "cpu MHz=0.000");
}

// FPU is true only when the value is yes or true, in any case; the key also matches in any case.
// "1" and "yes!" give false, and so does a missing fpu line.
TEST_F(CpuInfoTest, FpuValueReadsAsYesOrTrue) {
  const std::pair<const char*, bool> rows[] = {
      {"fpu\t\t: yes\n", true},   {"fpu\t\t: TRUE\n", true},  {"FPU\t\t: Yes\n", true},
      {"fpu\t\t: no\n", false},   {"fpu\t\t: 1\n", false},    {"fpu\t\t: yes!\n", false},
      {"processor\t: 0\n", false},
  };
  for (const auto& [text, fpu] : rows) {
    SCOPED_TRACE(text);
    ReadCpu(text);
    EXPECT_EQ(C().FPU, fpu);
  }
}

TEST_F(CpuInfoTest, MegahertzIsReadWithAPointWhateverTheLocale) {
  for (const char* locale : {"C", "en_US.UTF-8", "de_DE.UTF-8", "fr_FR.ISO-8859-1"}) {
    SCOPED_TRACE(locale);
    UseLocale(locale);
    // The second, non-zero MHz line must win in every locale.
    ReadCpu("processor\t: 0\ncpu MHz\t\t: 0.000\ncpu MHz\t\t: 1992.000\n");
    EXPECT_DOUBLE_EQ(C().CPUMHz, 1992.0);
  }
  UseLocale("de_DE.UTF-8");
  // A comma value is not a number here, even under a comma locale, so CPUMHz stays 0.
  ReadCpu("cpu MHz\t\t: 1992,000\n");
  EXPECT_EQ(C().CPUMHz, 0) << "the kernel never writes a comma";
}

// A missing file leaves one Details line naming the path. PrettyName then shows empty texts, zero
// cores, "0.00" MHz and FPU False.
TEST_F(CpuInfoTest, MissingFileLeavesOneDetailsLine) {
  std::string path = FDir.Path("cpuinfo");
  Info::ReadCPUFrom(path);
  EXPECT_EQ(C().Details->Lines(), std::vector<std::string>{"File not found: " + path});
  EXPECT_EQ(C().PrettyName(), " () (0 Cores, 0.00 MHz), CacheSize: , FPU: False");

  // Path("") is the temporary folder itself.
  Info::ReadCPUFrom(FDir.Path(""));  // a folder is no file either
  EXPECT_EQ(C().Details->Count(), 1);
}

}  // namespace
}  // namespace kvtest

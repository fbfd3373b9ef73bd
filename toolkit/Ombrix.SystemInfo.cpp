/*
 * Gathers facts about the running system into static fields of TOmbrixSystemInfo: the locale from
 * LANG, the user behind the process, the distribution from a release file, the kernel through
 * uname and the CPU from /proc/cpuinfo. Initialize fills them in a fixed order and must run before
 * anything reads them; Finalize clears most of them again. The record types turn these fields into
 * display texts and JSON objects, and the static ToJSON puts them together into one object. Other
 * units read the shared fields directly: the package manager picks its tool from the
 * distribution's Kind, and IOUtils builds the home folder from FUserName and FRunWithRootRights.
 */
#include "Ombrix.SystemInfo.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

using Platform::ContainsText;
using Platform::Format;
using Platform::SameText;
using Platform::TEncoding;
using Platform::TStringList;
using Platform::Trim;
using namespace OmbrixSystemInfo;

namespace {

// GetLibraryVersion joins these four numbers with points after "Ombrix V".
constexpr int LibVersionMajor = 1;
constexpr int LibVersionMinor = 0;
constexpr int LibVersionRelease = 1;
constexpr int LibVersionBuild = 13;

const char* const OsReleaseFile = "/etc/os-release";
const char* const LsbReleaseFile = "/etc/lsb-release";
const char* const CpuInfoFile = "/proc/cpuinfo";

const char* const rsFileNotFound = "File not found: %s";
// Prefix for a cpuinfo line that holds no ":" and is not blank; such a line is kept in Details
// with this in front instead of being dropped.
const char* const rsFormatUnknown = "//Format? ";
const char* const rsKernelPretty = "%s %s (%s), Net: %s";
// The MHz figure is written by FormatFixed as "%4.2f" with the locale's separator.
const char* const rsCPUPretty = "%s (%s) (%d Cores, %s MHz), CacheSize: %s, FPU: %s";
const char* const rsMemoryPretty = "Total: %s, Free: %s, Available: %s, Buffers: %s, Cached: %s";
// Shown by GetLanguageAndRegion for the "C" locale; that text is also written back into FLanguage.
const char* const DefaultLocale = "<default locale>";

// Environment values, login names and uname fields are bytes; the rest of the
// program (and the JSON report) holds UTF-8, so anything else becomes U+FFFD.
std::string FromCBytes(const char* Bytes, size_t Length) { return Platform::ValidUTF8({Bytes, Length}); }
std::string FromCString(const char* Text) { return Text ? FromCBytes(Text, std::strlen(Text)) : std::string(); }

template <size_t N>
std::string FromField(const char (&Field)[N]) {
  // strnlen stops at the end of the array, so a field that fills its array without a terminating
  // zero still yields at most N bytes.
  return FromCBytes(Field, ::strnlen(Field, N));
}

// Set means present in the environment, even with an empty value.
bool GetEnv(const char* Name, std::string& Value) {
  // Value is left untouched when the variable is unset, so a caller that reuses one string across
  // lookups still holds the last value found.
  const char* v = std::getenv(Name);
  if (!v) return false;
  Value = FromCString(v);
  return true;
}

std::uint32_t WholeNumberAsUnsigned(const std::string& Text) {
  // Text that is no whole number gives the default -1, which the cast turns into 4294967295; "0"
  // stays 0.
  return static_cast<std::uint32_t>(Platform::StrToIntDef(Text, -1));
}

// A release file's value: the line lookup of the list, then one level of
// double quotes removed.
std::string ReleaseValue(const TStringList& Lines, std::string_view Key) {
  return Platform::DequoteDoubled(Lines.Values(Key));
}

// The tests run in this order and the first hit wins: an ID holding "linuxmint" is Mint even when
// ID_LIKE names ubuntu, and "rhel" is looked for in ID alone, so an ID_LIKE of "rhel fedora" only
// reaches the Fedora test. Anything unmatched is Unknown, for which the package manager finds no
// family.
TOmbrixSystemInfo::TDistributionKind Classify(const std::string& ID, const std::string& BaseID) {
  using K = TOmbrixSystemInfo::TDistributionKind;
  if (SameText(ID, "Ubuntu")) return K::Ubuntu;
  if (ContainsText(ID, "linuxmint")) return K::Mint;
  if (ContainsText(ID, "rhel")) return K::RedHat;
  // Debian and Fedora name themselves only in ID and carry no ID_LIKE, and
  // Ubuntu derivatives such as elementary name only "ubuntu" there; all of
  // them use the Debian or Fedora package tools.
  if (SameText(ID, "debian") || ContainsText(BaseID, "debian") || ContainsText(BaseID, "ubuntu")) return K::Debian;
  if (SameText(ID, "fedora") || ContainsText(BaseID, "fedora")) return K::Fedora;
  return K::Unknown;
}

// For example "German" and "BR" give "German (BR)".
std::string Composed(const std::string& Name, const std::string& Region) { return Name + " (" + Region + ")"; }

struct TRegionText {
  const char* Code;
  const char* Text;
};
struct TLanguageRow {
  const char* Code;
  const char* Name;
  // With no row here for the user's region, the row's Name followed by the region in brackets is
  // shown instead.
  std::vector<TRegionText> Regions;
};

// Display texts as users of each language expect to read them; the list is
// searched in this order and the first matching code decides.
const std::vector<TLanguageRow>& LanguageTable() {
  // Built on the first call and kept until the process ends; "iw" and "in" repeat the Hebrew and
  // Indonesian rows under a second code.
  static const std::vector<TLanguageRow> table = {
      {"en", "English",
       {{"US", "English (United States)"},
        {"GB", "English (United Kingdom)"},
        {"CA", "English (Canada)"},
        {"AU", "English (Australia)"},
        {"NZ", "English (New Zealand)"},
        {"IE", "English (Ireland)"},
        {"ZA", "English (South Africa)"},
        {"SG", "English (Singapore)"},
        {"IN", "English (India)"}}},
      {"de", "German",
       {{"DE", "German (Germany)"},
        {"AT", "German (Austria)"},
        {"CH", "German (Switzerland)"},
        {"LI", "German (Liechtenstein)"},
        {"LU", "German (Luxembourg)"}}},
      {"fr", "French",
       {{"FR", "French (France)"},
        {"CA", "French (Canada)"},
        {"BE", "French (Belgium)"},
        {"CH", "French (Switzerland)"},
        {"LU", "French (Luxembourg)"},
        {"MC", "French (Monaco)"}}},
      {"es", "Spanish",
       {{"ES", "Spanish (Spain)"},
        {"MX", "Spanish (Mexico)"},
        {"AR", "Spanish (Argentina)"},
        {"CO", "Spanish (Colombia)"},
        {"CL", "Spanish (Chile)"},
        {"PE", "Spanish (Peru)"},
        {"VE", "Spanish (Venezuela)"},
        {"US", "Spanish (United States)"}}},
      {"it", "Italian", {{"IT", "Italian (Italy)"}, {"CH", "Italian (Switzerland)"}}},
      {"pt", "Portuguese", {{"PT", "Portuguese (Portugal)"}, {"BR", "Portuguese (Brazil)"}}},
      {"zh", "Chinese",
       {{"CN", "Chinese (Simplified, China)"},
        {"TW", "Chinese (Traditional, Taiwan)"},
        {"HK", "Chinese (Traditional, Hong Kong)"},
        {"SG", "Chinese (Simplified, Singapore)"},
        {"MO", "Chinese (Traditional, Macau)"}}},
      {"ja", "Japanese", {{"JP", "Japanese"}}},
      {"ko", "Korean", {{"KR", "Korean"}}},
      {"ru", "Russian", {{"RU", "Russian"}}},
      {"nl", "Dutch", {{"NL", "Dutch (Netherlands)"}, {"BE", "Dutch (Belgium)"}, {"SR", "Dutch (Suriname)"}}},
      {"pl", "Polish", {{"PL", "Polish"}}},
      {"sv", "Swedish", {{"SE", "Swedish (Sweden)"}, {"FI", "Swedish (Finland)"}}},
      // The three Norwegian codes follow their own rule (NorwegianText).
      {"no", "Norwegian Bokmål", {}},
      {"nb", "Norwegian Bokmål", {}},
      {"nn", "Norwegian Nynorsk", {}},
      {"da", "Danish", {{"DK", "Danish"}, {"GL", "Danish (Greenland)"}}},
      {"fi", "Finnish", {{"FI", "Finnish"}}},
      {"cs", "Czech", {{"CZ", "Czech"}}},
      {"sk", "Slovak", {{"SK", "Slovak"}}},
      {"hu", "Hungarian", {{"HU", "Hungarian"}}},
      {"el", "Greek", {{"GR", "Greek (Greece)"}, {"CY", "Greek (Cyprus)"}}},
      {"tr", "Turkish", {{"TR", "Turkish"}, {"CY", "Turkish (Cyprus)"}}},
      {"ar", "Arabic",
       {{"SA", "Arabic (Saudi Arabia)"},
        {"EG", "Arabic (Egypt)"},
        {"AE", "Arabic (United Arab Emirates)"},
        {"DZ", "Arabic (Algeria)"},
        {"IQ", "Arabic (Iraq)"},
        {"JO", "Arabic (Jordan)"},
        {"KW", "Arabic (Kuwait)"},
        {"LB", "Arabic (Lebanon)"},
        {"LY", "Arabic (Libya)"},
        {"MA", "Arabic (Morocco)"},
        {"OM", "Arabic (Oman)"},
        {"QA", "Arabic (Qatar)"},
        {"SY", "Arabic (Syria)"},
        {"TN", "Arabic (Tunisia)"},
        {"YE", "Arabic (Yemen)"}}},
      {"he", "Hebrew", {{"IL", "Hebrew"}}},
      {"iw", "Hebrew", {{"IL", "Hebrew"}}},
      {"hi", "Hindi", {{"IN", "Hindi"}}},
      {"th", "Thai", {{"TH", "Thai"}}},
      {"id", "Indonesian", {{"ID", "Indonesian"}}},
      {"in", "Indonesian", {{"ID", "Indonesian"}}},
      {"ms", "Malay", {{"MY", "Malay (Malaysia)"}, {"BN", "Malay (Brunei)"}, {"SG", "Malay (Singapore)"}}},
      {"vi", "Vietnamese", {{"VN", "Vietnamese"}}},
      {"uk", "Ukrainian", {{"UA", "Ukrainian"}}},
      {"ro", "Romanian", {{"RO", "Romanian (Romania)"}, {"MD", "Romanian (Moldova)"}}},
      {"bg", "Bulgarian", {{"BG", "Bulgarian"}}},
      {"hr", "Croatian", {{"HR", "Croatian"}}},
      {"sr", "Serbian",
       {{"RS", "Serbian (Serbia)"}, {"BA", "Serbian (Bosnia and Herzegovina)"}, {"ME", "Serbian (Montenegro)"}}},
      {"sl", "Slovenian", {{"SI", "Slovenian"}}},
      {"et", "Estonian", {{"EE", "Estonian"}}},
      {"lv", "Latvian", {{"LV", "Latvian"}}},
      {"lt", "Lithuanian", {{"LT", "Lithuanian"}}},
      {"is", "Icelandic", {{"IS", "Icelandic"}}},
      {"ga", "Irish", {{"IE", "Irish"}}},
      {"cy", "Welsh", {{"GB", "Welsh"}}},
      {"gd", "Scottish Gaelic", {{"GB", "Scottish Gaelic"}}},
  };
  return table;
}

// "no" alone or for Norway reads as Bokmål, for any other country as plain
// "Norwegian"; Norway itself never appears in brackets.
std::string NorwegianText(const std::string& Code, const std::string& Region) {
  // Traced: "nn" with "SE" gives "Norwegian Nynorsk (SE)", "no" with "DK" gives "Norwegian (DK)",
  // and "nb" with "NO" gives plain "Norwegian Bokmål".
  bool norwayOrNone = Region.empty() || SameText(Region, "NO");
  std::string name;
  if (SameText(Code, "nb"))
    name = "Norwegian Bokmål";
  else if (SameText(Code, "nn"))
    name = "Norwegian Nynorsk";
  else
    name = norwayOrNone ? "Norwegian Bokmål" : "Norwegian";
  return norwayOrNone ? name : Composed(name, Region);
}

bool IsNorwegianCode(const char* Code) {
  // An exact comparison is enough here because the only caller passes a table row's code, and
  // every code in the table is lower case.
  return std::strcmp(Code, "no") == 0 || std::strcmp(Code, "nb") == 0 || std::strcmp(Code, "nn") == 0;
}

void FillUser(const passwd& Entry, TOmbrixSystemInfo::TUser& User) {
  // Each text field goes through FromCString, so a null pointer in the entry becomes an empty
  // string.
  User.UserName = FromCString(Entry.pw_name);
  User.UserID = Entry.pw_uid;
  User.GroupID = Entry.pw_gid;
  User.RealName = FromCString(Entry.pw_gecos);
  User.HomeDirectory = FromCString(Entry.pw_dir);
  User.ShellProgram = FromCString(Entry.pw_shell);
}

// An unset list gives an empty string, the same as a list without lines.
std::string CommaTextOf(const std::optional<TStringList>& List) { return List ? List->CommaText() : std::string(); }

}  // namespace

// ---- unit functions -----------------------------------------------------------

std::unique_ptr<TStringList> OmbrixSystemInfo::LoadTextFileLines(const std::string& FileName) {
  auto lines = std::make_unique<TStringList>();
  // No encoding is passed here, unlike the release files, which are loaded with FEncoding.
  lines->LoadFromFile(FileName, nullptr);
  return lines;
}

// Used for cpuinfo's fpu value; any other text, "1" included, counts as false.
bool OmbrixSystemInfo::IsYesOrTrue(const std::string& Text) { return SameText(Text, "yes") || SameText(Text, "true"); }

std::string OmbrixSystemInfo::FormatByteSize(std::int64_t Value) {
  struct TUnit {
    std::int64_t From;
    std::int64_t Divisor;
    const char* Suffix;
  };
  // A unit takes over at twice its divisor, so 1024 bytes still read as bytes.
  static const TUnit units[] = {
      {std::int64_t{2} << 30, std::int64_t{1} << 30, " GB"},
      {std::int64_t{2} << 20, std::int64_t{1} << 20, " MB"},
      {std::int64_t{2} << 10, std::int64_t{1} << 10, " KB"},
  };
  for (const TUnit& u : units) {
    // A value below every threshold, a negative one included, falls through to the plain byte
    // count, so 2047 gives "2047 B".
    if (Value < u.From) continue;
    // Tenths rounded half up in integers: printf would round a tie such as
    // 2.25 to even, and a double cannot hold every 64-bit count.
    __int128 tenths = (static_cast<__int128>(Value) * 20 + u.Divisor) / (static_cast<__int128>(u.Divisor) * 2);
    // For 2359296 bytes (2.25 MB): tenths = (2359296 * 20 + 1048576) / 2097152 = 23, so the text
    // is "2.3"; adding half a divisor before dividing is what rounds the tie up.
    std::string text = std::to_string(static_cast<std::int64_t>(tenths / 10)) + "." +
                       std::to_string(static_cast<int>(tenths % 10));
    // Padding on the left to five characters turns "2.3" into "  2.3", so values up to 999.9 line
    // up.
    if (text.size() < 5) text.insert(0, 5 - text.size(), ' ');
    std::string sep = Platform::DecimalSeparator();
    // Only the one point written above is replaced, so a separator of more than one character
    // still fits.
    if (sep != ".") text.replace(text.find('.'), 1, sep);
    return text + u.Suffix;
  }
  return std::to_string(Value) + " B";
}

std::vector<OmbrixSystemInfo::TLanguageCodes> OmbrixSystemInfo::LanguageTableCodes() {
  // One entry per table row and in table order, duplicate codes and the Norwegian rows with their
  // empty region lists included.
  std::vector<TLanguageCodes> codes;
  for (const TLanguageRow& row : LanguageTable()) {
    TLanguageCodes& c = codes.emplace_back();
    c.Language = row.Code;
    for (const TRegionText& r : row.Regions) c.Regions.emplace_back(r.Code);
  }
  return codes;
}

// ---- start-up -----------------------------------------------------------------

void TOmbrixSystemInfo::Initialize() {
  // ReadLocale has to run first: it sets FEncoding, which ReadDistributionFrom uses to load the
  // release file.
  ReadLocale();
  ReadCurrentUser();
  ReadDistribution();
  ReadKernel();
  ReadCPU();
}

void TOmbrixSystemInfo::Finalize() {
  // The records and texts are reset here; FUID, FRunWithRootRights and FEncoding keep their
  // values.
  FDistribution = TDistribution{};
  FKernel = TKernel{};
  FCPU = TCPU{};
  FUserName.clear();
  FLanguage.clear();
  FRegion.clear();
  FEncodingStr.clear();
}

std::string TOmbrixSystemInfo::GetLibraryVersion() {
  return "Ombrix V" + std::to_string(LibVersionMajor) + "." + std::to_string(LibVersionMinor) + "." +
         std::to_string(LibVersionRelease) + "." + std::to_string(LibVersionBuild);
}

void TOmbrixSystemInfo::ReadLocale() {
  std::string lang;
  GetEnv("LANG", lang);
  // Without a point LANG is taken whole, so "de_DE" gives FLanguage "de_DE" and no region; an
  // unset or empty LANG leaves FLanguage as it was.
  if (lang.find('.') != std::string::npos) {
    std::vector<std::string> parts = Platform::SplitString(lang, '.');
    FLanguage = parts[0];
    // With more than one point the encoding part is ignored and FEncoding keeps its value; with
    // exactly one, an encoding name other than the three checked below selects ASCII.
    if (parts.size() == 2) {
      FEncodingStr = parts[1];
      FEncoding = &TEncoding::ASCII();
      if (SameText(FEncodingStr, "UTF-8"))
        FEncoding = &TEncoding::UTF8();
      else if (SameText(FEncodingStr, "ISO-8859-1") || SameText(FEncodingStr, "Latin-1"))
        FEncoding = &TEncoding::ANSI();
    }
    // "de_CH.UTF-8" ends as FLanguage "de" and FRegion "CH"; a language part with two underscores
    // is kept whole.
    std::vector<std::string> langRegion = Platform::SplitString(FLanguage, '_');
    if (langRegion.size() == 2) {
      FLanguage = langRegion[0];
      FRegion = langRegion[1];
    }
  } else if (!lang.empty()) {
    FLanguage = lang;
  }
}

void TOmbrixSystemInfo::ReadCurrentUser() {
  // The effective ID decides, so a set-user-ID root program counts as root too; IOUtils then
  // builds the home folder as "/home/" plus FUserName instead of reading HOME.
  FUID = ::geteuid();
  FRunWithRootRights = FUID == 0;
  if (FRunWithRootRights) {
    ReadInvokingUser();
    return;
  }
  const passwd* pw = ::getpwuid(FUID);
  // Without a passwd entry the name stays empty.
  FUserName = pw ? FromCString(pw->pw_name) : std::string();
}

void TOmbrixSystemInfo::ReadInvokingUser() {
  FUserName.assign(1, '?');  // a plain literal assignment trips a GCC 12 -O3 -Wrestrict false positive
  std::string value;
  // pkexec's UID wins when it names an existing account other than root; a "0" or an ID without an
  // entry falls through to the name variables, while FUID keeps the parsed value.
  if (GetEnv("PKEXEC_UID", value)) {
    FUID = WholeNumberAsUnsigned(value);
    if (FUID != 0) {
      if (const passwd* pw = ::getpwuid(FUID)) {
        FUserName = FromCString(pw->pw_name);
        return;
      }
    }
  }
  // SUDO_USER sets only the name; FUID changes only when SUDO_UID is set as well. With none of the
  // variables set, FUserName stays "?".
  if (GetEnv("SUDO_USER", value)) {
    FUserName = value;
    if (GetEnv("SUDO_UID", value)) FUID = WholeNumberAsUnsigned(value);
  } else if (GetEnv("LOGNAME", value)) {
    FUserName = value;
  } else if (GetEnv("USER", value)) {
    FUserName = value;
  }
}

void TOmbrixSystemInfo::ReadDistribution() { ReadDistributionFrom(OsReleaseFile, LsbReleaseFile); }

void TOmbrixSystemInfo::ReadDistributionFrom(const std::string& OsReleasePath, const std::string& LsbReleasePath) {
  TDistribution& d = FDistribution;
  // Each call starts from a blank record with an empty Details list, so with neither file present
  // Kind is Unknown and every text is empty.
  d = TDistribution{};
  d.Details.emplace();
  TStringList& lines = *d.Details;
  // lsb-release is only the fallback for a missing os-release, not for one
  // that lacks a key.
  if (Platform::FileExists(OsReleasePath)) {
    d.SourceFile = OsReleasePath;
    lines.LoadFromFile(OsReleasePath, FEncoding);
    d.ID = ReleaseValue(lines, "ID");
    d.BaseID = ReleaseValue(lines, "ID_LIKE");
    // Release files write the number with a point whatever the user's locale.
    d.Release = Platform::TextToNumber(ReleaseValue(lines, "VERSION_ID"), ".");
    d.CodeName = ReleaseValue(lines, "VERSION_CODENAME");
    if (d.CodeName.empty()) {
      // Older files only have VERSION, e.g. "11 (bullseye)".
      d.CodeName = ReleaseValue(lines, "VERSION");
      // The codename is whatever follows the first blank, with one pair of enclosing brackets
      // removed when both ends have one; a VERSION without a blank is kept whole.
      size_t blank = d.CodeName.find(' ');
      if (blank != std::string::npos) {
        d.CodeName.erase(0, blank + 1);
        if (d.CodeName.size() >= 2 && d.CodeName.front() == '(' && d.CodeName.back() == ')')
          d.CodeName = d.CodeName.substr(1, d.CodeName.size() - 2);
      }
    }
    d.PrettyName = ReleaseValue(lines, "PRETTY_NAME");
  } else if (Platform::FileExists(LsbReleasePath)) {
    d.SourceFile = LsbReleasePath;
    lines.LoadFromFile(LsbReleasePath, FEncoding);
    // lsb-release carries no ID_LIKE, so BaseID stays empty and Classify decides on DISTRIB_ID
    // alone.
    d.ID = ReleaseValue(lines, "DISTRIB_ID");
    d.Release = Platform::TextToNumber(ReleaseValue(lines, "DISTRIB_RELEASE"), ".");
    d.CodeName = ReleaseValue(lines, "DISTRIB_CODENAME");
    d.PrettyName = ReleaseValue(lines, "DISTRIB_DESCRIPTION");
  }
  d.Kind = Classify(d.ID, d.BaseID);
}

void TOmbrixSystemInfo::ReadKernel() {
  FKernel = TKernel{};
  utsname u{};
  // If uname fails, every kernel field stays empty.
  if (::uname(&u) != 0) return;
  FKernel.SystemName = FromField(u.sysname);
  FKernel.NodeName = FromField(u.nodename);
  FKernel.Release = FromField(u.release);
  FKernel.Machine = FromField(u.machine);
}

void TOmbrixSystemInfo::ReadCPU() { ReadCPUFrom(CpuInfoFile); }

void TOmbrixSystemInfo::ReadCPUFrom(const std::string& CpuInfoPath) {
  TCPU& cpu = FCPU;
  cpu = TCPU{};
  cpu.Details.emplace();
  if (!Platform::FileExists(CpuInfoPath)) {
    cpu.Details->Add(Format(rsFileNotFound, {CpuInfoPath}));
    return;
  }
  std::unique_ptr<TStringList> lines = LoadTextFileLines(CpuInfoPath);
  cpu.LogicalCores = 0;
  for (const std::string& line : *lines) {
    // Only the first two pieces are used; key and value are trimmed and kept in Details as
    // "key=value".
    std::vector<std::string> parts = Platform::SplitString(line, ':');
    if (parts.size() < 2) {
      if (!Trim(line).empty()) cpu.Details->Add(rsFormatUnknown + line);
      continue;
    }
    std::string key = Trim(parts[0]);
    std::string value = Trim(parts[1]);
    cpu.Details->Add(key + "=" + value);
    if (SameText(key, "model name")) {
      // Each logical CPU repeats its block, so the first value of these keys is kept; fpu is
      // overwritten every time, so the last block's answer stands.
      if (cpu.ModelName.empty()) cpu.ModelName = value;
    } else if (SameText(key, "vendor_id")) {
      if (cpu.VendorID.empty()) cpu.VendorID = value;
    } else if (SameText(key, "cpu MHz")) {
      // The kernel always writes a point here; reading it with the locale's
      // separator would give 0 MHz under every comma locale.
      if (cpu.CPUMHz == 0) cpu.CPUMHz = Platform::TextToNumber(value, ".");
    } else if (SameText(key, "cache size")) {
      if (cpu.CacheSize.empty()) cpu.CacheSize = value;
    } else if (SameText(key, "processor")) {
      // One "processor" line per logical CPU listed gives the count.
      ++cpu.LogicalCores;
    } else if (SameText(key, "fpu")) {
      cpu.FPU = IsYesOrTrue(value);
    }
  }
}

// ---- record texts ---------------------------------------------------------------

std::string TOmbrixSystemInfo::TDistribution::KindStr() const {
  switch (FDistribution.Kind) {
    case TDistributionKind::Ubuntu: return "Ubuntu";
    case TDistributionKind::Mint: return "Mint";
    case TDistributionKind::Debian: return "Debian";
    case TDistributionKind::RedHat: return "RedHat";
    case TDistributionKind::Fedora: return "Fedora";
    case TDistributionKind::Unknown: break;
  }
  return "Unknown";
}

std::string TOmbrixSystemInfo::TKernel::PrettyName() const {
  // The node name comes last in the text, after the machine in brackets.
  return Format(rsKernelPretty, {SystemName, Release, Machine, NodeName});
}

std::string TOmbrixSystemInfo::TCPU::PrettyName() const {
  return Format(rsCPUPretty, {ModelName, VendorID, std::to_string(LogicalCores), Platform::FormatFixed(CPUMHz, 4, 2),
                              CacheSize, FPU ? "True" : "False"});
}

std::string TOmbrixSystemInfo::TMemory::PrettyFormat() const {
  // All five counts go through FormatByteSize and so share its units, rounding and padding.
  return Format(rsMemoryPretty, {FormatByteSize(Total), FormatByteSize(Free), FormatByteSize(Available),
                                 FormatByteSize(Buffers), FormatByteSize(Cached)});
}

// ---- language and region ----------------------------------------------------------

std::string TOmbrixSystemInfo::GetLanguageAndRegion() {
  // Traced: "de" with "CH" gives "German (Switzerland)", "de" with "BR" gives "German (BR)", "xx"
  // with "YY" gives "xx (YY)", and an empty FLanguage gives an empty text even when a region is
  // set.
  if (FLanguage == "C") {
    FLanguage = DefaultLocale;
  } else {
    for (const TLanguageRow& row : LanguageTable()) {
      if (!SameText(FLanguage, row.Code)) continue;
      // The Norwegian rows return here, before their empty region lists are looked at.
      if (IsNorwegianCode(row.Code)) return NorwegianText(row.Code, FRegion);
      for (const TRegionText& r : row.Regions)
        if (SameText(FRegion, r.Code)) return r.Text;
      return FRegion.empty() ? std::string(row.Name) : Composed(row.Name, FRegion);
    }
  }
  if (FLanguage.empty()) return {};
  return FRegion.empty() ? FLanguage : Composed(FLanguage, FRegion);
}

// ---- users --------------------------------------------------------------------------

bool TOmbrixSystemInfo::TUser::IsInteractiveUser() const { return Platform::StartsText("/home/", HomeDirectory); }

// Under root FUID holds the invoking user's ID once one was found, so that user's record is the
// current one, not root's.
bool TOmbrixSystemInfo::TUser::IsCurrentUser() const { return UserID == FUID; }

bool TOmbrixSystemInfo::GetUser(std::uint32_t UserID, TUser& User) {
  if (const passwd* pw = ::getpwuid(UserID)) {
    FillUser(*pw, User);
    return true;
  }
  // On failure the record is cleared but keeps the requested ID.
  User = TUser{};
  User.UserID = UserID;
  return false;
}

std::vector<TOmbrixSystemInfo::TUser> TOmbrixSystemInfo::GetUserList(bool OnlyInteractiveUsers) {
  std::vector<TUser> users;
  ::setpwent();
  // setpwent rewinds the enumeration, so the list starts at the first entry; endpwent afterwards
  // closes it.
  while (const passwd* pw = ::getpwent()) {
    TUser user;
    FillUser(*pw, user);
    // Interactive here means only that the home directory starts with "/home/".
    if (!OnlyInteractiveUsers || user.IsInteractiveUser()) users.push_back(std::move(user));
  }
  ::endpwent();
  return users;
}

// ---- JSON forms -----------------------------------------------------------------------

TOmbrixSystemInfo::TJSONObject TOmbrixSystemInfo::TDistribution::ToJSON() const {
  TJSONObject j = TJSONObject::object();
  j["Kind"] = KindStr();
  j["ID"] = ID;
  j["BaseID"] = BaseID;
  j["CodeName"] = CodeName;
  j["PrettyName"] = PrettyName;
  j["Release"] = Release;
  j["Details"] = CommaTextOf(Details);
  j["SourceFile"] = SourceFile;
  return j;
}

TOmbrixSystemInfo::TJSONObject TOmbrixSystemInfo::TUser::ToJSON() const {
  TJSONObject j = TJSONObject::object();
  // These keys are written in lower camel case, unlike the other records' keys; readers of the
  // JSON must match them as written.
  j["uid"] = UserID;
  j["GID"] = GroupID;
  j["name"] = UserName;
  j["realName"] = RealName;
  j["isInteractiveUser"] = IsInteractiveUser();
  j["isCurrentUser"] = IsCurrentUser();
  j["homeDir"] = HomeDirectory;
  j["shell"] = ShellProgram;
  return j;
}

TOmbrixSystemInfo::TJSONObject TOmbrixSystemInfo::TKernel::ToJSON() const {
  TJSONObject j = TJSONObject::object();
  j["SystemName"] = SystemName;
  j["NodeName"] = NodeName;
  j["Release"] = Release;
  j["Machine"] = Machine;
  return j;
}

TOmbrixSystemInfo::TJSONObject TOmbrixSystemInfo::TCPU::ToJSON() const {
  TJSONObject j = TJSONObject::object();
  j["ModelName"] = ModelName;
  j["VendorID"] = VendorID;
  j["CPUMHz"] = CPUMHz;
  j["LogicalCores"] = LogicalCores;
  j["FPU"] = FPU;
  j["CacheSize"] = CacheSize;
  j["Details"] = CommaTextOf(Details);
  return j;
}

TOmbrixSystemInfo::TJSONObject TOmbrixSystemInfo::ToJSON() {
  TJSONObject j = TJSONObject::object();
  // When run as root this is the invoking user's ID if ReadInvokingUser found one, otherwise 0.
  j["UserID"] = FUID;
  j["UserName"] = FUserName;
  j["Distribution"] = FDistribution.ToJSON();
  // Taken before the display text, which may rewrite "C".
  j["Language"] = FLanguage;
  j["Region"] = FRegion;
  j["LanguageAndRegion"] = GetLanguageAndRegion();
  j["Encoding"] = FEncodingStr;
  j["Kernel"] = FKernel.ToJSON();
  j["CPU"] = FCPU.ToJSON();
  return j;
}

// The texts made from the facts: language and region names, the one-line
// kernel, CPU and memory texts, byte sizes and the library version.
#include "SystemInfoFixture.h"

#include <set>

namespace kvtest {
namespace {

using OmbrixSystemInfo::FormatByteSize;

// One case: the language and region facts, and the text GetLanguageAndRegion must make of them.
struct LanguageRow {
  std::string Language, Region, Text;
};

// Every code of the table with no region, with each listed region and with
// one region it does not list.
const std::vector<LanguageRow>& LanguageTableRows() {
  // Built once, on the first call. A listed region adds its country name and an unlisted one its
  // raw code ("XX"), while for some languages, such as ja with JP, the home region adds nothing.
  // Codes that share a name, like he and iw or id and in, each keep rows of their own.
  static const std::vector<LanguageRow> rows = {
      {"en", "", "English"}, {"en", "US", "English (United States)"}, {"en", "GB", "English (United Kingdom)"},
      {"en", "CA", "English (Canada)"}, {"en", "AU", "English (Australia)"}, {"en", "NZ", "English (New Zealand)"},
      {"en", "IE", "English (Ireland)"}, {"en", "ZA", "English (South Africa)"},
      {"en", "SG", "English (Singapore)"}, {"en", "IN", "English (India)"}, {"en", "XX", "English (XX)"},
      {"de", "", "German"}, {"de", "DE", "German (Germany)"}, {"de", "AT", "German (Austria)"},
      {"de", "CH", "German (Switzerland)"}, {"de", "LI", "German (Liechtenstein)"},
      {"de", "LU", "German (Luxembourg)"}, {"de", "XX", "German (XX)"},
      {"fr", "", "French"}, {"fr", "FR", "French (France)"}, {"fr", "CA", "French (Canada)"},
      {"fr", "BE", "French (Belgium)"}, {"fr", "CH", "French (Switzerland)"}, {"fr", "LU", "French (Luxembourg)"},
      {"fr", "MC", "French (Monaco)"}, {"fr", "XX", "French (XX)"},
      {"es", "", "Spanish"}, {"es", "ES", "Spanish (Spain)"}, {"es", "MX", "Spanish (Mexico)"},
      {"es", "AR", "Spanish (Argentina)"}, {"es", "CO", "Spanish (Colombia)"}, {"es", "CL", "Spanish (Chile)"},
      {"es", "PE", "Spanish (Peru)"}, {"es", "VE", "Spanish (Venezuela)"},
      {"es", "US", "Spanish (United States)"}, {"es", "XX", "Spanish (XX)"},
      {"it", "", "Italian"}, {"it", "IT", "Italian (Italy)"}, {"it", "CH", "Italian (Switzerland)"},
      {"it", "XX", "Italian (XX)"},
      {"pt", "", "Portuguese"}, {"pt", "PT", "Portuguese (Portugal)"}, {"pt", "BR", "Portuguese (Brazil)"},
      {"pt", "XX", "Portuguese (XX)"},
      {"zh", "", "Chinese"}, {"zh", "CN", "Chinese (Simplified, China)"}, {"zh", "TW", "Chinese (Traditional, Taiwan)"},
      {"zh", "HK", "Chinese (Traditional, Hong Kong)"}, {"zh", "SG", "Chinese (Simplified, Singapore)"},
      {"zh", "MO", "Chinese (Traditional, Macau)"}, {"zh", "XX", "Chinese (XX)"},
      {"ja", "", "Japanese"}, {"ja", "JP", "Japanese"}, {"ja", "XX", "Japanese (XX)"},
      {"ko", "", "Korean"}, {"ko", "KR", "Korean"}, {"ko", "XX", "Korean (XX)"},
      {"ru", "", "Russian"}, {"ru", "RU", "Russian"}, {"ru", "XX", "Russian (XX)"},
      {"nl", "", "Dutch"}, {"nl", "NL", "Dutch (Netherlands)"}, {"nl", "BE", "Dutch (Belgium)"},
      {"nl", "SR", "Dutch (Suriname)"}, {"nl", "XX", "Dutch (XX)"},
      {"pl", "", "Polish"}, {"pl", "PL", "Polish"}, {"pl", "XX", "Polish (XX)"},
      {"sv", "", "Swedish"}, {"sv", "SE", "Swedish (Sweden)"}, {"sv", "FI", "Swedish (Finland)"},
      {"sv", "XX", "Swedish (XX)"},
      {"no", "", "Norwegian Bokmål"}, {"no", "NO", "Norwegian Bokmål"}, {"no", "no", "Norwegian Bokmål"},
      {"no", "SE", "Norwegian (SE)"},
      {"nb", "", "Norwegian Bokmål"}, {"nb", "NO", "Norwegian Bokmål"}, {"nb", "SE", "Norwegian Bokmål (SE)"},
      {"nn", "", "Norwegian Nynorsk"}, {"nn", "NO", "Norwegian Nynorsk"}, {"nn", "SE", "Norwegian Nynorsk (SE)"},
      {"NO", "", "Norwegian Bokmål"},
      {"da", "", "Danish"}, {"da", "DK", "Danish"}, {"da", "GL", "Danish (Greenland)"}, {"da", "XX", "Danish (XX)"},
      {"fi", "", "Finnish"}, {"fi", "FI", "Finnish"}, {"fi", "XX", "Finnish (XX)"},
      {"cs", "", "Czech"}, {"cs", "CZ", "Czech"}, {"cs", "XX", "Czech (XX)"},
      {"sk", "", "Slovak"}, {"sk", "SK", "Slovak"}, {"sk", "XX", "Slovak (XX)"},
      {"hu", "", "Hungarian"}, {"hu", "HU", "Hungarian"}, {"hu", "XX", "Hungarian (XX)"},
      {"el", "", "Greek"}, {"el", "GR", "Greek (Greece)"}, {"el", "CY", "Greek (Cyprus)"}, {"el", "XX", "Greek (XX)"},
      {"tr", "", "Turkish"}, {"tr", "TR", "Turkish"}, {"tr", "CY", "Turkish (Cyprus)"}, {"tr", "XX", "Turkish (XX)"},
      {"ar", "", "Arabic"}, {"ar", "SA", "Arabic (Saudi Arabia)"}, {"ar", "EG", "Arabic (Egypt)"},
      {"ar", "AE", "Arabic (United Arab Emirates)"}, {"ar", "DZ", "Arabic (Algeria)"}, {"ar", "IQ", "Arabic (Iraq)"},
      {"ar", "JO", "Arabic (Jordan)"}, {"ar", "KW", "Arabic (Kuwait)"}, {"ar", "LB", "Arabic (Lebanon)"},
      {"ar", "LY", "Arabic (Libya)"}, {"ar", "MA", "Arabic (Morocco)"}, {"ar", "OM", "Arabic (Oman)"},
      {"ar", "QA", "Arabic (Qatar)"}, {"ar", "SY", "Arabic (Syria)"}, {"ar", "TN", "Arabic (Tunisia)"},
      {"ar", "YE", "Arabic (Yemen)"}, {"ar", "XX", "Arabic (XX)"},
      {"he", "", "Hebrew"}, {"he", "IL", "Hebrew"}, {"he", "XX", "Hebrew (XX)"},
      {"iw", "", "Hebrew"}, {"iw", "IL", "Hebrew"}, {"iw", "XX", "Hebrew (XX)"},
      {"hi", "", "Hindi"}, {"hi", "IN", "Hindi"}, {"hi", "XX", "Hindi (XX)"},
      {"th", "", "Thai"}, {"th", "TH", "Thai"}, {"th", "XX", "Thai (XX)"},
      {"id", "", "Indonesian"}, {"id", "ID", "Indonesian"}, {"id", "XX", "Indonesian (XX)"},
      {"in", "", "Indonesian"}, {"in", "ID", "Indonesian"}, {"in", "IN", "Indonesian (IN)"},
      {"ms", "", "Malay"}, {"ms", "MY", "Malay (Malaysia)"}, {"ms", "BN", "Malay (Brunei)"},
      {"ms", "SG", "Malay (Singapore)"}, {"ms", "XX", "Malay (XX)"},
      {"vi", "", "Vietnamese"}, {"vi", "VN", "Vietnamese"}, {"vi", "XX", "Vietnamese (XX)"},
      {"uk", "", "Ukrainian"}, {"uk", "UA", "Ukrainian"}, {"uk", "XX", "Ukrainian (XX)"},
      {"ro", "", "Romanian"}, {"ro", "RO", "Romanian (Romania)"}, {"ro", "MD", "Romanian (Moldova)"},
      {"ro", "XX", "Romanian (XX)"},
      {"bg", "", "Bulgarian"}, {"bg", "BG", "Bulgarian"}, {"bg", "XX", "Bulgarian (XX)"},
      {"hr", "", "Croatian"}, {"hr", "HR", "Croatian"}, {"hr", "XX", "Croatian (XX)"},
      {"sr", "", "Serbian"}, {"sr", "RS", "Serbian (Serbia)"}, {"sr", "BA", "Serbian (Bosnia and Herzegovina)"},
      {"sr", "ME", "Serbian (Montenegro)"}, {"sr", "XX", "Serbian (XX)"},
      {"sl", "", "Slovenian"}, {"sl", "SI", "Slovenian"}, {"sl", "XX", "Slovenian (XX)"},
      {"et", "", "Estonian"}, {"et", "EE", "Estonian"}, {"et", "XX", "Estonian (XX)"},
      {"lv", "", "Latvian"}, {"lv", "LV", "Latvian"}, {"lv", "XX", "Latvian (XX)"},
      {"lt", "", "Lithuanian"}, {"lt", "LT", "Lithuanian"}, {"lt", "XX", "Lithuanian (XX)"},
      {"is", "", "Icelandic"}, {"is", "IS", "Icelandic"}, {"is", "XX", "Icelandic (XX)"},
      {"ga", "", "Irish"}, {"ga", "IE", "Irish"}, {"ga", "XX", "Irish (XX)"},
      {"cy", "", "Welsh"}, {"cy", "GB", "Welsh"}, {"cy", "XX", "Welsh (XX)"},
      {"gd", "", "Scottish Gaelic"}, {"gd", "GB", "Scottish Gaelic"}, {"gd", "XX", "Scottish Gaelic (XX)"},
  };
  return rows;
}

// Two checks in one pass: the text of each row, then that the rows and the program's table list
// the same codes and regions, in the same order.
TEST_F(SystemInfoTest, EveryLanguageCodeOfTheTableHasItsTexts) {
  std::vector<std::string> codes;
  std::map<std::string, std::set<std::string>> regionsTried;
  for (const LanguageRow& r : LanguageTableRows()) {
    SCOPED_TRACE(r.Language + "_" + r.Region);
    // The facts are set directly, so only the building of the text is tested, not the reading of
    // LANG.
    Info::FLanguage = r.Language;
    Info::FRegion = r.Region;
    EXPECT_EQ(Info::GetLanguageAndRegion(), r.Text);
    // Building the text must leave the language fact as it was for every code but C.
    EXPECT_EQ(Info::FLanguage, r.Language);
    // Each code is collected once, from its region-less row, in row order; NO repeats no in
    // capitals and is not counted as a code of its own.
    if (r.Region.empty() && r.Language != "NO") codes.push_back(r.Language);
    // Every region tried is recorded per language, so that each region of the program's table can
    // be checked for a row below.
    regionsTried[r.Language].insert(r.Region);
  }
  // The rows above must cover the program's own table: a language or region
  // added to it, or dropped from it, shows here.
  std::vector<std::string> programCodes;
  for (const OmbrixSystemInfo::TLanguageCodes& c : OmbrixSystemInfo::LanguageTableCodes()) {
    programCodes.push_back(c.Language);
    for (const std::string& region : c.Regions)
      EXPECT_TRUE(regionsTried[c.Language].count(region)) << c.Language << "_" << region << " has no row";
  }
  // The sets catch a code missing on either side whatever the order; the vector comparison after
  // them also catches a change of order or a duplicate.
  std::set<std::string> rowCodes(codes.begin(), codes.end()), tableCodes(programCodes.begin(), programCodes.end());
  for (const std::string& code : tableCodes) EXPECT_TRUE(rowCodes.count(code)) << code << " of the table has no rows";
  for (const std::string& code : rowCodes) EXPECT_TRUE(tableCodes.count(code)) << code << " is not in the table";
  EXPECT_EQ(codes, programCodes) << "the table is searched in this order";
}

// Unlisted codes come back as given, with the region in brackets. The rows show the language
// matched regardless of case ("EN", "En", "CY") and, for "EN" with "gb", the region too, yet an
// unlisted region keeps its own case ("English (de)"). Full locale names such as "en_US" are not
// split, a lowercase "c" is not rewritten, and an empty language gives an empty text even with a
// region.
TEST_F(SystemInfoTest, LanguageCodesOutsideTheTableShowThemselves) {
  // The rows below rely on eo being unlisted; should the table gain it, they would test a lookup
  // instead.
  for (const OmbrixSystemInfo::TLanguageCodes& c : OmbrixSystemInfo::LanguageTableCodes())
    ASSERT_FALSE(Platform::SameText(c.Language, "eo")) << "the table has eo now: pick another unlisted code below";
  const LanguageRow rows[] = {
      {"eo", "", "eo"},
      {"eo", "DE", "eo (DE)"},
      {"EO", "us", "EO (us)"},
      {"EN", "gb", "English (United Kingdom)"},
      {"En", "", "English"},
      {"en", "DE", "English (DE)"},
      {"en", "de", "English (de)"},
      {"CY", "", "Welsh"},
      {"c", "", "c"},
      {"c", "US", "c (US)"},
      {"en_US", "", "en_US"},
      {"eng", "US", "eng (US)"},
      {"zh_Hant_TW", "", "zh_Hant_TW"},
      {"de_DE", "", "de_DE"},
      {"", "US", ""},
      {"", "", ""},
  };
  for (const LanguageRow& r : rows) {
    SCOPED_TRACE(r.Language + "_" + r.Region);
    Info::FLanguage = r.Language;
    Info::FRegion = r.Region;
    EXPECT_EQ(Info::GetLanguageAndRegion(), r.Text);
    EXPECT_EQ(Info::FLanguage, r.Language) << "only an exact C is rewritten";
  }
}

// The first call replaces the language fact itself with "<default locale>"; the second call then
// meets that as an ordinary unlisted code, shown as given, so both calls return the same text.
TEST_F(SystemInfoTest, LanguageCIsRewrittenToTheDefaultLocaleForGood) {
  for (const char* region : {"", "US"}) {
    SCOPED_TRACE(region);
    Info::FLanguage = "C";
    Info::FRegion = region;
    // *region is false for the empty string, so only the US pass expects a bracketed region.
    std::string expected = *region ? "<default locale> (US)" : "<default locale>";
    EXPECT_EQ(Info::GetLanguageAndRegion(), expected);
    EXPECT_EQ(Info::FLanguage, "<default locale>");
    EXPECT_EQ(Info::GetLanguageAndRegion(), expected);
  }
}

TEST(FormatByteSize, UnitsBeginAtTwiceTheirDivisorAndRoundHalfUp) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
      {1024, "1024 B"},
      {2047, "2047 B"},
      {2048, "  2.0 KB"},
      {2304, "  2.3 KB"},  // 2.25: the tie goes up
      {2816, "  2.8 KB"},  // 2.75
      {2099, "  2.0 KB"},  // 2.0498...
      {2100, "  2.1 KB"},  // 2.0507...
      {10188, "  9.9 KB"},  // 9.949...
      {10189, " 10.0 KB"},  // 9.950...: the carry widens the number
      {1048576, "1024.0 KB"},
      {2097151, "2048.0 KB"},
      {2097152, "  2.0 MB"},
      {2147483647, "2048.0 MB"},
      {2147483648, "  2.0 GB"},
      {1099511627776, "1024.0 GB"},
      {INT64_MAX, "8589934592.0 GB"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(FormatByteSize(value), text);
  }
}

// Under de_DE the decimal point becomes a comma; the byte form has no fraction, so it reads the
// same.
TEST_F(SystemInfoTest, FormatByteSizeUsesTheLocaleSeparator) {
  UseLocale("de_DE.UTF-8");
  EXPECT_EQ(FormatByteSize(2304), "  2,3 KB");
  EXPECT_EQ(FormatByteSize(2047), "2047 B");
}

// Each figure goes through FormatByteSize, padding included: 8589934592 is 8 GB, 536870912 is
// exactly 512 MB, and 1024 stays in bytes below the 2048 threshold.
TEST_F(SystemInfoTest, MemoryPrettyFormatGivesEveryFigureItsUnit) {
  Info::TMemory memory;
  memory.Total = 8589934592;
  memory.Free = 536870912;
  memory.Available = 4294967296;
  memory.Buffers = 1024;
  memory.Cached = 2304;
  EXPECT_EQ(memory.PrettyFormat(),
            "Total:   8.0 GB, Free: 512.0 MB, Available:   4.0 GB, Buffers: 1024 B, Cached:   2.3 KB");
}

TEST_F(SystemInfoTest, KernelAndCpuOneLineTexts) {
  // Of the aggregate's four values, the text puts the first, the third and the fourth (in
  // brackets) before "Net:", and the second after it.
  Info::TKernel kernel{"Linux", "node1", "6.8.0-45-generic", "x86_64"};
  EXPECT_EQ(kernel.PrettyName(), "Linux 6.8.0-45-generic (x86_64), Net: node1");
  // An empty kernel keeps every separator, so missing fields leave gaps rather than shortening the
  // text.
  EXPECT_EQ(Info::TKernel{}.PrettyName(), "  (), Net: ");

  Info::TCPU cpu;
  cpu.ModelName = "M";
  cpu.VendorID = "GenuineIntel";
  cpu.LogicalCores = 2;
  cpu.CPUMHz = 2400;
  cpu.CacheSize = "16384 KB";
  cpu.FPU = true;
  // For these values, MHz shows two decimals and FPU reads True or False.
  EXPECT_EQ(cpu.PrettyName(), "M (GenuineIntel) (2 Cores, 2400.00 MHz), CacheSize: 16384 KB, FPU: True");
  cpu.CPUMHz = 1.5;
  cpu.FPU = false;
  EXPECT_EQ(cpu.PrettyName(), "M (GenuineIntel) (2 Cores, 1.50 MHz), CacheSize: 16384 KB, FPU: False");
  // The MHz figure takes the locale's separator, as FormatByteSize does.
  UseLocale("de_DE.UTF-8");
  cpu.CPUMHz = 1992;
  EXPECT_EQ(cpu.PrettyName(), "M (GenuineIntel) (2 Cores, 1992,00 MHz), CacheSize: 16384 KB, FPU: False");
}

// Asked twice, so that the first call is seen to change nothing the second one reads.
TEST(LibraryVersion, IsFixed) {
  EXPECT_EQ(TOmbrixSystemInfo::GetLibraryVersion(), "Ombrix V1.0.1.13");
  EXPECT_EQ(TOmbrixSystemInfo::GetLibraryVersion(), "Ombrix V1.0.1.13");
}

}  // namespace
}  // namespace kvtest

// Whole numbers, decimal numbers with a chosen separator, the locale's
// separator in fixed notation, and date patterns.
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace {

using namespace Platform;

// Switches the process locale for one test and back to "C" afterwards.
class LocaleTest : public testing::Test {
protected:
  // Restoring "C" after each test keeps a locale chosen here from changing how later tests in the
  // same process read or print numbers and month names.
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
  static void UseLocale(const char* Name) {
    // setlocale returns null when the named locale is not installed; an ASSERT inside a void
    // helper returns only from the helper, so the calling test goes on and its checks then fail
    // under the previous locale.
    ASSERT_NE(std::setlocale(LC_ALL, Name), nullptr)
        << "locale " << Name << " is missing; scripts/install-deps.sh test generates it";
  }
};

TEST(StrToIntDef, ReadsSigned32BitOrGivesTheDefault) {
  // Each row pairs an input with the expected result, -99 marking text that must give the default:
  // one past either end of the 32-bit range, empty or sign-only text, trailing junk, a decimal
  // point, and a blank on either side.
  const std::pair<const char*, std::int32_t> rows[] = {
      {"0", 0},
      {"1000", 1000},
      {"-1", -1},
      {"+7", 7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -99},
      {"-2147483649", -99},
      {"99999999999999999999", -99},
      {"", -99},
      {"-", -99},
      {"x", -99},
      {"1x", -99},
      {"1.0", -99},
      {" 1", -99},
      {"1 ", -99},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(StrToIntDef(text, -99), value) << '"' << text << '"';
}

struct NumberRow {
  const char* Text;
  const char* Sep;
  bool Reads;
  double Value;
};

TEST(TextToNumber, ReadsDecimalNumbersWithTheGivenSeparator) {
  // Unlike StrToIntDef, blanks around the number are accepted here, but a tab, the other
  // separator, grouping, hexadecimal, inf, nan and an exponent beyond double's range are not.
  const NumberRow rows[] = {
      {"22.04", ".", true, 22.04},
      {"  22.04  ", ".", true, 22.04},
      {"-1.5", ".", true, -1.5},
      {"+1.5", ".", true, 1.5},
      {".5", ".", true, 0.5},
      {"5.", ".", true, 5},
      {"1992.000", ".", true, 1992},
      {"1e3", ".", true, 1000},
      {"1.5E-2", ".", true, 0.015},
      {"2e+2", ".", true, 200},
      {"12", ".", true, 12},
      {"22,04", ",", true, 22.04},
      {"22.04", ",", false, 0},
      {"22,04", ".", false, 0},
      {"1,992.000", ".", false, 0},
      {".", ".", false, 0},
      {"", ".", false, 0},
      {"  ", ".", false, 0},
      {"-", ".", false, 0},
      {"22.04.3", ".", false, 0},
      {"rolling", ".", false, 0},
      {"1e", ".", false, 0},
      {"e5", ".", false, 0},
      {"1 2", ".", false, 0},
      {"\t1", ".", false, 0},
      {"0x10", ".", false, 0},
      {"inf", ".", false, 0},
      {"nan", ".", false, 0},
      {"1e999", ".", false, 0},
  };
  for (const NumberRow& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.Text + "\" with " + r.Sep);
    // -7 matches no expected value, so a failed read that wrote anything into v would show.
    double v = -7;
    EXPECT_EQ(TryTextToNumber(r.Text, r.Sep, v), r.Reads);
    if (r.Reads) {
      EXPECT_DOUBLE_EQ(v, r.Value);
    } else {
      EXPECT_EQ(v, -7) << "the value is left alone";
    }
    // TextToNumber is checked against the same rows, so on text it cannot read it gives 0 rather
    // than throwing.
    EXPECT_DOUBLE_EQ(TextToNumber(r.Text, r.Sep), r.Value);
  }
}

TEST_F(LocaleTest, DecimalSeparatorFollowsTheProcessLocale) {
  const std::pair<const char*, const char*> rows[] = {
      {"C", "."}, {"en_US.UTF-8", "."}, {"de_DE.UTF-8", ","}, {"fr_FR.ISO-8859-1", ","},
  };
  for (const auto& [locale, sep] : rows) {
    SCOPED_TRACE(locale);
    UseLocale(locale);
    EXPECT_EQ(DecimalSeparator(), sep);
    // Building the text from the expected separator, for example "1,5" under de_DE, checks that
    // the separator reported is one TextToNumber accepts.
    EXPECT_DOUBLE_EQ(TextToNumber(std::string("1") + sep + "5", DecimalSeparator()), 1.5);
  }
}

TEST_F(LocaleTest, FormatFixedPadsWithoutGroupingAndUsesTheSeparator) {
  // Width is a minimum, not a limit: 1234567.891 at width 4 still prints all ten characters with
  // no grouping, and 2 at width 5 with one decimal pads "2.0" with two leading spaces.
  const struct {
    double Value;
    int Width, Decimals;
    const char* Point;
    const char* Comma;
  } rows[] = {
      {2400, 4, 2, "2400.00", "2400,00"},
      {0, 4, 2, "0.00", "0,00"},
      {1.5, 4, 2, "1.50", "1,50"},
      {2, 5, 1, "  2.0", "  2,0"},
      {-1.5, 6, 1, "  -1.5", "  -1,5"},
      {1234567.891, 4, 2, "1234567.89", "1234567,89"},
      {7, 3, 0, "  7", "  7"},
  };
  for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.ISO-8859-1"}) {
    UseLocale(locale);
    // The expected column follows what the locale reports, so one set of rows covers "C" with a
    // point and both other locales with a comma.
    bool comma = DecimalSeparator() == ",";
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(locale) + " " + std::to_string(r.Value));
      EXPECT_EQ(FormatFixed(r.Value, r.Width, r.Decimals), comma ? r.Comma : r.Point);
    }
  }
}

std::tm Moment() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, which FormatDateTime must undo for its year and
  // month tokens.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

TEST_F(LocaleTest, FormatDateTimeFillsItsTokens) {
  const std::pair<const char*, const char*> rows[] = {
      {"yymmdd-hhnnss", "250309-070503"},
      {"yyyy-mm-dd hh:nn:ss", "2025-03-09 07:05:03"},
      {"dd mmm yyyy", "09 Mar 2025"},
      {"install", "install"},
      {"", ""},
  };
  // A word holding no token and the empty pattern come back unchanged, so letters that form no
  // token pass through as they are.
  for (const auto& [pattern, text] : rows) EXPECT_EQ(FormatDateTime(pattern, Moment()), text) << pattern;

  // Only year, month and hour change, testing the two-digit year across a century and the 24-hour
  // clock, where 23 stays 23.
  std::tm evening = Moment();
  evening.tm_year = 1999 - 1900;
  evening.tm_mon = 11;
  evening.tm_hour = 23;
  EXPECT_EQ(FormatDateTime("yymmdd-hhnnss", evening), "991209-230503");

  UseLocale("de_DE.UTF-8");
  // The mmm token takes the month abbreviation from the process locale, not a fixed English table.
  EXPECT_EQ(FormatDateTime("dd mmm", Moment()), "09 M\u00e4r");
  // An 8-bit locale names December with a Latin-1 byte; the text is UTF-8
  // all the same.
  UseLocale("fr_FR.ISO-8859-1");
  // The expected text is UTF-8 even though this locale's own month bytes are Latin-1, so
  // FormatDateTime converts from the locale's charset.
  EXPECT_EQ(FormatDateTime("dd-mmm-yy hh:nn:ss", evening), "09-d\xc3\xa9" "c.-99 23:05:03");
  EXPECT_EQ(FormatDateTime("dd mmm", Moment()), "09 mars");
}

}  // namespace

// Text rules: ASCII-only case folding, trimming, splitting, unquoting and
// the named format strings.
#include "SysUtils.h"

#include <gtest/gtest.h>

namespace {

using namespace Platform;

// Each row states whether SameText must treat A and B as equal. Only ASCII letters fold. "[" and
// "{" differ by 32, as do "@" and "`", which is the same gap as between upper- and lower-case
// letters, yet they must stay different.
TEST(SameText, FoldsOnlyAsciiLetters) {
  const struct {
    const char* A;
    const char* B;
    bool Same;
  } rows[] = {
      {"EN", "en", true},       {"En", "eN", true},         {"", "", true},
      {"en", "eng", false},     {"en", "en_US", false},     {"", "en", false},
      {"\xc3\xa4", "\xc3\x84", false},  // ä and Ä: not folded
      {"a-1_", "A-1_", true},   {"[", "{", false},          {"@", "`", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.A) + " / " + r.B);
    EXPECT_EQ(SameText(r.A, r.B), r.Same);
  }
}

// Every byte with code 0 to 32 is stripped from both ends, NUL included. The last row uses
// std::string(ptr, 3) because a plain literal would end at its first NUL. Bytes above 127 are
// kept, so the no-break-space row returns unchanged.
TEST(Trim, RemovesCodesUpTo32FromBothEnds) {
  const std::pair<std::string, std::string> rows[] = {
      {"  a b  ", "a b"},
      {"\t\r\n a\x01\x1f", "a"},
      {"   ", ""},
      {"", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not trimmed
      {std::string("\0a\0", 3), "a"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Trim(in), out) << '"' << in << '"';
}

// Splitting on '.' gives one more part than there are dots, so "a..b" has three parts and "." has
// two empty ones. The empty input is the exception: it gives no parts at all, not one empty part.
TEST(SplitString, KeepsEveryPartEmptyOnesIncluded) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"a.b", {"a", "b"}},   {"a.", {"a", ""}}, {".b", {"", "b"}}, {"a..b", {"a", "", "b"}},
      {".", {"", ""}},        {"ab", {"ab"}},    {"", {}},
  };
  for (const auto& [in, parts] : rows) EXPECT_EQ(SplitString(in, '.'), parts) << '"' << in << '"';
}

// Only text that both starts and ends with a double quote is unquoted. Inside it, "" becomes " and
// a lone quote is dropped ("a"b" gives ab). A single quote character alone, single quotes, a
// leading blank, or a quote at only one end leave the text unchanged.
TEST(DequoteDoubled, RemovesOneLevelOfDoubleQuotes) {
  const std::pair<std::string, std::string> rows[] = {
      {R"("jammy")", "jammy"},
      {R"("")", ""},
      {R"(")", R"(")"},
      {R"("a""b")", R"(a"b)"},
      {R"("a"b")", "ab"},
      {R"("a""""b")", R"(a""b)"},
      {R"('ubuntu')", "'ubuntu'"},
      {R"("open)", R"("open)"},
      {R"(close")", R"(close")"},
      {R"( "x")", R"( "x")"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(DequoteDoubled(in), out) << in;
}

// %s and %d take the arguments in order, and %% becomes %. An unknown directive such as %x, or a
// final %, is copied as it stands. Once the arguments run out, the remaining directives stay
// literal.
TEST(Format, FillsSAndDInOrder) {
  EXPECT_EQ(Format("Command %s failed: %s", {"ls", "E: x"}), "Command ls failed: E: x");
  EXPECT_EQ(Format("%d Cores", {"8"}), "8 Cores");
  EXPECT_EQ(Format("100%% of %s", {"it"}), "100% of it");
  EXPECT_EQ(Format("%s and %s", {"one"}), "one and %s") << "a missing argument leaves the rest";
  // Substituted text is not scanned again.
  EXPECT_EQ(Format("%s", {"%s %d"}), "%s %d") << "arguments are not read again";
  EXPECT_EQ(Format("end %", {}), "end %");
  EXPECT_EQ(Format("%x %s", {"a"}), "%x a");
}

// StartsText and EndsText take the part first and the whole text second, while ContainsText takes
// the whole text first. All three compare case-sensitively.
TEST(TextTests, StartsEndsContainsCountCase) {
  EXPECT_TRUE(StartsText("/home/", "/home/alice"));
  EXPECT_FALSE(StartsText("/home/", "/HOME/alice"));
  EXPECT_FALSE(StartsText("/home/", "/home"));
  EXPECT_TRUE(EndsText(".log", "install.log"));
  EXPECT_FALSE(EndsText(".log", "log"));
  EXPECT_TRUE(ContainsText("ubuntu debian", "debian"));
  EXPECT_FALSE(ContainsText("LinuxMint", "linuxmint"));
}

}  // namespace

// Run-time basics the toolkit and the installer share: the base exception
// type, text rules (ASCII-only case folding, trimming, splitting), the number
// readings and the locale-aware number and date formatting.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Platform {

// Every exception the system raises derives from this one; it carries a
// message and nothing else.
class Exception : public std::exception {
public:
  explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

// Raised when a file cannot be opened, read, written or closed.
class EInOutError : public Exception {
public:
  using Exception::Exception;
};

// Raised by Assert; the message reads "<message> (<unit>, line <n>)".
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

// The message of any caught failure: what() of a standard or GLib exception,
// "Unknown failure" for anything else (and for an empty pointer).
std::string ExceptionMessage(const std::exception_ptr& E);

[[noreturn]] void AssertFailed(const std::string& Message, const char* Unit, int Line);
inline void Assert(bool Condition, const std::string& Message, const char* Unit, int Line) {
  if (!Condition) AssertFailed(Message, Unit, Line);
}

// A set of enumeration values held in one byte (bit n for value n).
template <typename E>
class TSet {
  static_assert(std::is_enum_v<E>);

public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> Members) {
    for (E m : Members) FBits |= Bit(m);
  }
  constexpr bool Contains(E m) const { return (FBits & Bit(m)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr std::uint8_t Bits() const { return FBits; }
  constexpr TSet& operator+=(E m) { FBits |= Bit(m); return *this; }
  constexpr TSet& operator-=(E m) { FBits &= static_cast<std::uint8_t>(~Bit(m)); return *this; }
  friend constexpr bool operator==(TSet a, TSet b) { return a.FBits == b.FBits; }

private:
  static constexpr std::uint8_t Bit(E m) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(m)); }
  std::uint8_t FBits = 0;
};

// ---- text rules -----------------------------------------------------------

// Folds only the ASCII letters a-z; no other character is touched.
char AsciiUpper(char c);
std::string AsciiUpperCase(std::string_view s);
// Same length and equal once a-z are read as A-Z.
bool SameText(std::string_view a, std::string_view b);
// Removes every character with a code of 32 or less from both ends.
std::string Trim(std::string_view s);
// Cuts at every occurrence of Sep; every part stays, empty ones too; the
// empty text gives no part at all.
std::vector<std::string> SplitString(std::string_view s, char Sep);
bool StartsText(std::string_view prefix, std::string_view s);  // case counts
bool EndsText(std::string_view suffix, std::string_view s);    // case counts
bool ContainsText(std::string_view s, std::string_view part);  // case counts

// Bytes as valid UTF-8: every byte sequence that is not UTF-8 becomes U+FFFD,
// so the text can go to GTK, the log file and the JSON report unchecked.
std::string ValidUTF8(std::string_view Bytes);

// Removes one level of double quotes: a value of at least two characters that
// begins and ends with '"' loses both; inside, a doubled quote becomes one and
// a lone quote is dropped. Any other value is returned unchanged.
std::string DequoteDoubled(std::string_view value);

// Fills a named format string: each "%s" or "%d" takes the next argument in
// order, "%%" stands for "%". Missing arguments leave the rest as written.
std::string Format(std::string_view Fmt, std::initializer_list<std::string_view> Args);

// ---- numbers ----------------------------------------------------------------

// The text as a signed 32-bit integer (optional sign, decimal digits); any
// other text, the empty one and values out of range included, gives Default.
std::int32_t StrToIntDef(std::string_view s, std::int32_t Default);

// A decimal number: optional sign; digits with at most one DecimalSep anywhere
// among them (at least one digit); optional exponent (E/e and a whole
// number); blanks allowed before and after. Returns false for anything else.
bool TryTextToNumber(std::string_view s, std::string_view DecimalSep, double& Value);
// As above; 0 when the text is not such a number.
double TextToNumber(std::string_view s, std::string_view DecimalSep);

// The decimal separator of the process's current numeric locale
// (setlocale(LC_ALL, "") is called by the program at start), as UTF-8.
std::string DecimalSeparator();

// printf-style fixed notation ("%<Width>.<Decimals>f") with the locale's
// decimal separator, no digit grouping, padded on the left with blanks.
std::string FormatFixed(double Value, int Width, int Decimals);

// ---- date and time ----------------------------------------------------------

// Local date and time, now.
std::tm Now();
// Formats with the tokens yy, yyyy, mm, mmm (abbreviated month name of the
// user's locale, as UTF-8 whatever the locale's code set), dd, hh (00-23),
// nn, ss; every other character stands as is.
std::string FormatDateTime(std::string_view Pattern, const std::tm& When);

// ---- files ------------------------------------------------------------------

// True when Path names something that is not a folder; a link counts by its
// target, so a dangling link or a link to a folder is false.
bool FileExists(const std::string& Path);
// True when Path names a folder (a link to a folder counts).
bool DirectoryExists(const std::string& Path);
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& Path);
// Joins a folder and a name with one "/", adding none when the folder already
// ends with "/" and giving the bare name for an empty folder.
std::string IncludeTrailingSlashJoin(const std::string& Folder, const std::string& Name);

}  // namespace Platform

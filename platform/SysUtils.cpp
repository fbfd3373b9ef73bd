/*
 * Byte-level text helpers, number parsing and formatting, date patterns and file-system checks
 * shared by the rest of the program. Case-insensitive comparison folds ASCII letters only, so
 * UTF-8 bytes pass through unchanged. Number parsing takes the decimal separator as an argument,
 * while FormatFixed and FormatDateTime ask the C library's current locale and decode its texts
 * through TEncoding::ANSI, so their output follows the process locale. The file checks go through
 * stat, which follows links.
 */
#include "SysUtils.h"

#include "Classes.h"

#include <glib.h>
#include <glibmm/exception.h>

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cerrno>
#include <langinfo.h>
#include <sys/stat.h>

namespace Platform {

// Rethrowing is the only way to reach the object inside an exception_ptr. A null pointer, or an
// exception that is neither std::exception nor Glib::Exception, ends at "Unknown failure".
std::string ExceptionMessage(const std::exception_ptr& E) {
  try {
    if (E) std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Glib::Exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown failure";
}

void AssertFailed(const std::string& Message, const char* Unit, int Line) {
  throw EAssertionFailed(Message + " (" + Unit + ", line " + std::to_string(Line) + ")");
}

// Only a to z change; bytes from 0x80 up, including every byte of a UTF-8 sequence, stay as they
// are.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiUpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// The cast keeps bytes from 0x80 up, which are negative as a signed char, from counting as blanks;
// every control code counts as one.
static bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Empty input gives no parts, but separators still produce empty items: "a," gives "a" and "", and
// "," gives two empty items.
std::vector<std::string> SplitString(std::string_view s, char Sep) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(Sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// These compare bytes exactly, with no case folding.
bool StartsText(std::string_view prefix, std::string_view s) { return s.substr(0, prefix.size()) == prefix; }
bool EndsText(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool ContainsText(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string ValidUTF8(std::string_view Bytes) {
  // GLib returns a new buffer with invalid sequences replaced by U+FFFD; it is copied and then
  // freed.
  gchar* valid = g_utf8_make_valid(Bytes.data(), static_cast<gssize>(Bytes.size()));
  std::string r(valid);
  g_free(valid);
  return r;
}

// Only a value wrapped in quotes is changed: "\"a\"\"b\"" gives a"b. A value of one quote is
// returned unchanged.
std::string DequoteDoubled(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string r;
  r.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') {
      r += inner[i];
    } else if (i + 1 < inner.size() && inner[i + 1] == '"') {
      r += '"';
      ++i;
    }  // a lone quote is dropped
  }
  return r;
}

// %s and %d both insert the next argument as text. Once the arguments run out, the % and its
// letter are copied literally. "%%" gives one %, so "%d%%" with "5" gives "5%".
std::string Format(std::string_view Fmt, std::initializer_list<std::string_view> Args) {
  std::string r;
  auto arg = Args.begin();
  for (size_t i = 0; i < Fmt.size(); ++i) {
    if (Fmt[i] == '%' && i + 1 < Fmt.size()) {
      char k = Fmt[i + 1];
      if (k == '%') {
        r += '%';
        ++i;
        continue;
      }
      if ((k == 's' || k == 'd') && arg != Args.end()) {
        r += *arg++;
        ++i;
        continue;
      }
    }
    r += Fmt[i];
  }
  return r;
}

// Digits accumulate in 64 bits, and the loop gives up past 2147483648, so a long digit string
// cannot overflow. That bound still admits "-2147483648", which becomes INT32_MIN, while
// "2147483648" falls to Default on the range check. A sign alone, a blank or any other character
// gives Default.
std::int32_t StrToIntDef(std::string_view s, std::int32_t Default) {
  if (s.empty()) return Default;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return Default;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Default;
    v = v * 10 + (s[i] - '0');
    if (v > 2147483648LL) return Default;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return Default;
  return static_cast<std::int32_t>(v);
}

// Only spaces are trimmed. The number is rewritten with '.' because from_chars never looks at the
// locale: with DecimalSep ",", "1,5e3" becomes "1.5e3". At least one mantissa digit is needed, and
// a second separator ends the mantissa.
bool TryTextToNumber(std::string_view s, std::string_view DecimalSep, double& Value) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  std::string_view t = s.substr(b, e - b);
  std::string norm;  // the number rewritten with '.' for from_chars
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') norm += '-';
    ++i;
  }
  int digits = 0;
  bool sep = false;
  while (i < t.size()) {
    if (t[i] >= '0' && t[i] <= '9') {
      norm += t[i++];
      ++digits;
    } else if (!sep && !DecimalSep.empty() && t.substr(i, DecimalSep.size()) == DecimalSep) {
      norm += '.';
      i += DecimalSep.size();
      sep = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  // An exponent marker needs at least one digit after it, so "1e" fails.
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    norm += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) norm += t[i++];
    int expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      norm += t[i++];
      ++expDigits;
    }
    if (expDigits == 0) return false;
  }
  // Any character left over, such as "1.5x", fails the whole text.
  if (i != t.size()) return false;
  double v = 0;
  auto res = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  if (res.ec != std::errc() || res.ptr != norm.data() + norm.size()) return false;
  Value = v;
  return true;
}

// Failure gives 0.0, which cannot be told apart from a valid "0".
double TextToNumber(std::string_view s, std::string_view DecimalSep) {
  double v = 0;
  return TryTextToNumber(s, DecimalSep, v) ? v : 0.0;
}

std::string DecimalSeparator() {
  const char* dp = nl_langinfo(RADIXCHAR);
  // Texts of the C library's locale come in the locale's own code set
  // (Latin-1 under fr_FR.ISO-8859-1, say): the ANSI encoding reads them.
  return (dp && *dp) ? TEncoding::ANSI().GetString(dp) : std::string(".");
}

std::string FormatFixed(double Value, int Width, int Decimals) {
  // Format in the C locale and put the locale's separator in afterwards, so
  // the result never depends on digit grouping or on another thread's locale.
  char buf[512];
  // uselocale changes only this thread, and the old locale is restored before the separator is
  // looked up.
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  locale_t old = uselocale(c);
  int n = std::snprintf(buf, sizeof buf, "%*.*f", Width, Decimals, Value);
  uselocale(old);
  freelocale(c);
  // snprintf reports the length it wanted, so the copy is clipped to the buffer; a negative result
  // gives empty text.
  std::string r(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1) : 0);
  size_t dot = r.find('.');
  if (dot != std::string::npos) {
    std::string sep = DecimalSeparator();
    // With Width 8 and Decimals 2, 3.14159 gives "    3.14". A two-byte separator would make that
    // nine bytes, so one leading space is dropped.
    if (sep != ".") {
      r.replace(dot, 1, sep);
      // A longer separator must not push the padding: re-pad to Width.
      while (static_cast<int>(r.size()) > Width && r.front() == ' ') r.erase(0, 1);
    }
  }
  return r;
}

std::tm Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Only the last two digits are kept, so 2024 gives "24".
static std::string Two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

// Each run of one repeated letter is handled as a whole. yyyy or longer gives the full year, yy or
// yyy two digits, and mmm or longer the locale's short month name from strftime. mm, dd, hh, nn
// and ss give two-digit fields. Any other run, such as a single "d", is copied literally.
std::string FormatDateTime(std::string_view Pattern, const std::tm& When) {
  std::string r;
  size_t i = 0;
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < Pattern.size() && Pattern[i + n] == c) ++n;
    return n;
  };
  while (i < Pattern.size()) {
    char c = Pattern[i];
    size_t n = run(c);
    if (c == 'y' && n >= 4) {
      r += std::to_string(When.tm_year + 1900);
    } else if (c == 'y' && n >= 2) {
      r += Two((When.tm_year + 1900) % 100);
    } else if (c == 'm' && n >= 3) {
      char b[64];
      size_t len = std::strftime(b, sizeof b, "%b", &When);
      r += TEncoding::ANSI().GetString({b, len});
    } else if (c == 'm' && n == 2) {
      r += Two(When.tm_mon + 1);
    } else if (c == 'd' && n == 2) {
      r += Two(When.tm_mday);
    } else if (c == 'h' && n == 2) {
      r += Two(When.tm_hour);
    } else if (c == 'n' && n == 2) {
      r += Two(When.tm_min);
    } else if (c == 's' && n == 2) {
      r += Two(When.tm_sec);
    } else {
      r.append(n, c);
    }
    i += n;
  }
  return r;
}

bool FileExists(const std::string& Path) {
  struct stat st{};
  return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& Path) {
  struct stat st{};
  return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent is made first by recursion; its result is ignored because mkdir then fails on a
// missing parent. EEXIST is accepted, but the final check still rejects a plain file at that name.
// Trailing slashes are stripped, and "/" is kept.
bool ForceDirectories(const std::string& Path) {
  if (Path.empty()) return false;
  if (DirectoryExists(Path)) return true;
  std::string p = Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) ForceDirectories(p.substr(0, slash));
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return DirectoryExists(p);
}

// An empty folder gives the bare name.
std::string IncludeTrailingSlashJoin(const std::string& Folder, const std::string& Name) {
  if (Folder.empty()) return Name;
  if (Folder.back() == '/') return Folder + Name;
  return Folder + "/" + Name;
}

}  // namespace Platform

// The ordered string list and the three text encodings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// Decodes bytes into text (UTF-8 held in std::string).
class TEncoding {
public:
  virtual ~TEncoding() = default;
  virtual std::string GetString(std::string_view Bytes) const = 0;
  virtual const char* EncodingName() const = 0;

  // 7-bit US-ASCII: bytes from 0x80 up become '?'.
  static const TEncoding& ASCII();
  // UTF-8: invalid sequences become U+FFFD, so the result is always valid.
  static const TEncoding& UTF8();
  // The code page of the user's locale (Latin-1 under the C locale).
  static const TEncoding& ANSI();
  // Used when no encoding is named: a byte-order mark decides, else UTF-8.
  static std::string DecodeDefault(std::string_view Bytes);
};

// Unsorted list of lines that keeps duplicates. Index and name-value lookups
// ignore ASCII case.
class TStringList {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> Lines) : FLines(Lines) {}

  int Count() const { return static_cast<int>(FLines.size()); }
  bool Empty() const { return FLines.empty(); }
  const std::string& operator[](int i) const { return FLines.at(static_cast<size_t>(i)); }
  std::string& operator[](int i) { return FLines.at(static_cast<size_t>(i)); }
  auto begin() const { return FLines.begin(); }
  auto end() const { return FLines.end(); }
  const std::vector<std::string>& Lines() const { return FLines; }

  int Add(std::string Line);
  void Insert(int Index, std::string Line);
  void Delete(int Index);
  void Clear() { FLines.clear(); }

  // Index of the first line equal to s ignoring ASCII case; -1 when none.
  int IndexOf(std::string_view s) const;
  // Text after the first "=" of the first line that holds one and whose part
  // before it matches Name ignoring ASCII case; empty when none does.
  std::string Values(std::string_view Name) const;

  // Lines joined by ","; a line holding a character with a code from 1 to 32,
  // a double quote or a comma is written between double quotes with inner
  // quotes doubled. One empty line gives "\"\"", no line the empty text.
  std::string CommaText() const;
  // Replaces the lines by the items of a comma text (quotes as above; outside
  // quotes, commas and characters up to 32 separate items).
  void SetCommaText(std::string_view Text);

  // Replaces the lines by those of a text file (line ends LF, CRLF or CR; a
  // last line without line end counts). Encoding null: default decoding.
  // Raises EInOutError when the file cannot be opened or read.
  void LoadFromFile(const std::string& FileName, const TEncoding* Encoding);
  // Writes a UTF-8 byte-order mark (when asked), then every line followed by
  // one line feed, into a new file that then takes the name (an existing file
  // of that name is replaced). Never follows a link, neither at the name nor
  // at the folder that holds it. Raises EInOutError naming the file on any
  // failure; nothing is left behind then.
  void SaveToFile(const std::string& FileName, bool WriteBOM) const;

  friend bool operator==(const TStringList& a, const TStringList& b) { return a.FLines == b.FLines; }

private:
  std::vector<std::string> FLines;
};

// A file made new for one writer, kept open for writing. It never takes the
// place of a file that exists, whoever made it: when the name is taken, the
// file gets the first free one of the name with "-2", "-3", ... before its
// extension. It is never made through a link, neither at the name nor at the
// folder that holds it. Raises EInOutError naming the file.
class TNewFile {
public:
  explicit TNewFile(const std::string& FileName);
  ~TNewFile();
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;

  // The name the file got.
  const std::string& FileName() const { return FFileName; }
  // Adds all of Bytes at the end, or nothing: a write that fails half-way
  // (a full disk) is taken back, so the file still ends where it ended
  // before; it never gets shorter than that. Raises EInOutError.
  void Append(std::string_view Bytes);

private:
  std::string FFileName;
  int FFd = -1;
};

}  // namespace Platform

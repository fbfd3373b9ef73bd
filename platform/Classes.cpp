#include "Classes.h"

#include "SysUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <glib.h>
#include <langinfo.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace Platform {

namespace {

// What failed, on which file, and the system's reason.
EInOutError FileError(const char* What, const std::string& FileName, int Error) {
  return EInOutError(std::string(What) + " file \"" + FileName + "\". " + std::strerror(Error));
}

std::string Latin1ToUtf8(std::string_view Bytes) {
  std::string r;
  r.reserve(Bytes.size());
  for (unsigned char c : Bytes) {
    if (c < 0x80) {
      r += static_cast<char>(c);
    } else {
      r += static_cast<char>(0xC0 | (c >> 6));
      r += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return r;
}

class TAsciiEncoding final : public TEncoding {
public:
  std::string GetString(std::string_view Bytes) const override {
    std::string r(Bytes);
    for (char& c : r)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return r;
  }
  const char* EncodingName() const override { return "ASCII"; }
};

class TUtf8Encoding final : public TEncoding {
public:
  std::string GetString(std::string_view Bytes) const override {
    if (Bytes.size() >= 3 && std::memcmp(Bytes.data(), "\xEF\xBB\xBF", 3) == 0) Bytes.remove_prefix(3);
    return ValidUTF8(Bytes);
  }
  const char* EncodingName() const override { return "UTF-8"; }
};

class TAnsiEncoding final : public TEncoding {
public:
  std::string GetString(std::string_view Bytes) const override {
    // The locale's code set at the moment of decoding; the C locale (plain
    // ASCII) is read as Latin-1 so that every byte still has a character.
    const char* cs = nl_langinfo(CODESET);
    std::string codeset = cs ? cs : "";
    if (SameText(codeset, "UTF-8")) return ValidUTF8(Bytes);
    if (codeset.empty() || SameText(codeset, "ANSI_X3.4-1968") || SameText(codeset, "ISO-8859-1"))
      return Latin1ToUtf8(Bytes);
    gsize written = 0;
    GError* err = nullptr;
    gchar* out = g_convert_with_fallback(Bytes.data(), static_cast<gssize>(Bytes.size()), "UTF-8",
                                         codeset.c_str(), "?", nullptr, &written, &err);
    if (!out) {
      if (err) g_error_free(err);
      return Latin1ToUtf8(Bytes);
    }
    std::string r(out, written);
    g_free(out);
    return r;
  }
  const char* EncodingName() const override { return "ANSI"; }
};

}  // namespace

const TEncoding& TEncoding::ASCII() {
  static const TAsciiEncoding e;
  return e;
}
const TEncoding& TEncoding::UTF8() {
  static const TUtf8Encoding e;
  return e;
}
const TEncoding& TEncoding::ANSI() {
  static const TAnsiEncoding e;
  return e;
}

std::string TEncoding::DecodeDefault(std::string_view Bytes) {
  auto convert = [&](const char* from, size_t skip) {
    gsize written = 0;
    gchar* out = g_convert_with_fallback(Bytes.data() + skip, static_cast<gssize>(Bytes.size() - skip), "UTF-8",
                                         from, "?", nullptr, &written, nullptr);
    std::string r = out ? std::string(out, written) : std::string();
    g_free(out);
    return r;
  };
  if (Bytes.size() >= 2 && static_cast<unsigned char>(Bytes[0]) == 0xFF && static_cast<unsigned char>(Bytes[1]) == 0xFE)
    return convert("UTF-16LE", 2);
  if (Bytes.size() >= 2 && static_cast<unsigned char>(Bytes[0]) == 0xFE && static_cast<unsigned char>(Bytes[1]) == 0xFF)
    return convert("UTF-16BE", 2);
  return UTF8().GetString(Bytes);
}

int TStringList::Add(std::string Line) {
  FLines.push_back(std::move(Line));
  return Count() - 1;
}

void TStringList::Insert(int Index, std::string Line) {
  FLines.insert(FLines.begin() + Index, std::move(Line));
}

void TStringList::Delete(int Index) { FLines.erase(FLines.begin() + Index); }

int TStringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (SameText(FLines[i], s)) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Values(std::string_view Name) const {
  for (const auto& line : FLines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(std::string_view(line).substr(0, eq), Name)) return line.substr(eq + 1);
  }
  return {};
}

std::string TStringList::CommaText() const {
  if (FLines.size() == 1 && FLines[0].empty()) return "\"\"";
  std::string r;
  for (size_t i = 0; i < FLines.size(); ++i) {
    if (i) r += ',';
    const std::string& s = FLines[i];
    bool quote = false;
    for (unsigned char c : s)
      if ((c >= 1 && c <= 32) || c == '"' || c == ',') {
        quote = true;
        break;
      }
    if (!quote) {
      r += s;
      continue;
    }
    r += '"';
    for (char c : s) {
      if (c == '"') r += '"';
      r += c;
    }
    r += '"';
  }
  return r;
}

void TStringList::SetCommaText(std::string_view Text) {
  FLines.clear();
  size_t i = 0;
  auto isSep = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (i < Text.size() && isSep(Text[i])) ++i;
  while (i < Text.size()) {
    std::string item;
    if (Text[i] == '"') {
      ++i;
      while (i < Text.size()) {
        if (Text[i] == '"') {
          if (i + 1 < Text.size() && Text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += Text[i++];
      }
      while (i < Text.size() && Text[i] != ',' && !isSep(Text[i])) item += Text[i++];
    } else {
      while (i < Text.size() && Text[i] != ',' && !isSep(Text[i])) item += Text[i++];
    }
    FLines.push_back(std::move(item));
    while (i < Text.size() && isSep(Text[i])) ++i;
    if (i < Text.size() && Text[i] == ',') {
      ++i;
      while (i < Text.size() && isSep(Text[i])) ++i;
      if (i == Text.size()) FLines.emplace_back();  // a trailing comma names one more, empty item
    }
  }
}

void TStringList::LoadFromFile(const std::string& FileName, const TEncoding* Encoding) {
  // Plain read(2): a stream would report a failed read (a folder, an I/O
  // error) as an early end of file and hand back a short list.
  int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("Cannot open", FileName, errno);
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int saved = errno;
      ::close(fd);
      throw FileError("Cannot read", FileName, saved);
    }
  }
  if (::close(fd) != 0) throw FileError("Cannot close", FileName, errno);
  std::string text = Encoding ? Encoding->GetString(bytes) : TEncoding::DecodeDefault(bytes);
  FLines.clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      FLines.emplace_back(text, start, i - start);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) FLines.emplace_back(text, start, std::string::npos);
}

namespace {

// The folder of a file name, opened without following a link at its place,
// and the name within it. Whoever else may write into the folder can put a
// link in place of the folder itself: it is never followed.
struct TFolderOf {
  std::string FileName, Folder, Name;
  int Dir = -1;

  explicit TFolderOf(const std::string& Path) : FileName(Path) {
    const size_t slash = FileName.rfind('/');
    Folder = slash == std::string::npos ? "." : slash == 0 ? "/" : FileName.substr(0, slash);
    Name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Dir < 0) {
      const int saved = errno;
      struct stat st{};
      if (::lstat(Folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw EInOutError("Cannot create file \"" + FileName + "\". Its folder is a symbolic link");
      throw Failure("Cannot create", saved);
    }
  }
  ~TFolderOf() { ::close(Dir); }
  TFolderOf(const TFolderOf&) = delete;
  TFolderOf& operator=(const TFolderOf&) = delete;

  EInOutError Failure(const char* What, int Error) const {
    return FileError(What, FileName, Error);
  }
};

// A new file under a temporary name beside FileName, which then takes the
// name: whoever else may write into the folder can put a link under the
// name, and it is replaced, never written through.
struct TTempBeside : TFolderOf {
  std::string Temp;
  int Fd = -1;

  explicit TTempBeside(const std::string& Path) : TFolderOf(Path) {
    for (int attempt = 0; attempt < 100 && Fd < 0; ++attempt) {
      Temp = "." + Name + "." + std::to_string(g_random_int());
      Fd = ::openat(Dir, Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (Fd < 0 && errno != EEXIST) break;
    }
    if (Fd < 0) throw Failure("Cannot create", errno);
  }
  ~TTempBeside() {
    if (Fd >= 0) {
      ::close(Fd);
      ::unlinkat(Dir, Temp.c_str(), 0);
    }
  }

  // The file takes the name, replacing whatever had it. Answers the file's
  // descriptor, which is the caller's from then on.
  int TakeTheName() {
    if (::renameat(Dir, Temp.c_str(), Dir, Name.c_str()) != 0) throw Failure("Cannot create", errno);
    return std::exchange(Fd, -1);
  }
};

// Writes all of Bytes at the descriptor's position; answers errno, or 0.
int WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t n = ::write(Fd, Bytes.data(), Bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

void TStringList::SaveToFile(const std::string& FileName, bool WriteBOM) const {
  TTempBeside file(FileName);
  std::string text = WriteBOM ? "\xEF\xBB\xBF" : "";
  for (const auto& line : FLines) {
    text += line;
    text += '\n';
  }
  if (const int error = WriteAll(file.Fd, text)) throw file.Failure("Cannot write", error);
  ::close(file.TakeTheName());
}

TNewFile::TNewFile(const std::string& FileName) {
  const TFolderOf folder(FileName);
  // "install.log" goes on as "install-2.log"; a name without an extension
  // (or only a leading dot) gets the number at its end.
  const size_t dot = folder.Name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? folder.Name.substr(0, dot) : folder.Name;
  const std::string extension = hasExtension ? folder.Name.substr(dot) : "";
  const std::string prefix = folder.Folder == "/" ? "/" : folder.Folder + "/";
  std::string name = folder.Name;
  // O_EXCL makes the file new or fails; with it, a link at the name is
  // never followed, so a link counts as a name that is taken.
  for (int number = 2; (FFd = ::openat(folder.Dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       0666)) < 0;
       ++number) {
    if (errno != EEXIST || number > 9999) throw folder.Failure("Cannot create", errno);
    name = stem + "-" + std::to_string(number) + extension;
  }
  FFileName = FileName.find('/') == std::string::npos ? name : prefix + name;
}

TNewFile::~TNewFile() { ::close(FFd); }

void TNewFile::Append(std::string_view Bytes) {
  const off_t end = ::lseek(FFd, 0, SEEK_END);
  if (end < 0) throw FileError("Cannot write", FFileName, errno);
  // The room first, past the end, the file's size unchanged: a disk that
  // cannot take all of Bytes refuses them before one is written, so that the
  // file is never seen, nor left by a SIGKILL, with a piece of a line at its
  // end. A file system that reserves no room this way gets the write alone.
  int reserved;
  do reserved = Bytes.empty() ? 0 : ::fallocate(FFd, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(Bytes.size()));
  while (reserved != 0 && errno == EINTR);
  if (reserved != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO))
    throw FileError("Cannot write", FFileName, errno);
  if (const int error = WriteAll(FFd, Bytes)) {
    // A piece of a line at the end would be read as the line.
    if (::ftruncate(FFd, end) == 0) ::lseek(FFd, end, SEEK_SET);
    throw FileError("Cannot write", FFileName, error);
  }
}

}  // namespace Platform

#include "Ombrix.IOUtils.h"

#include "Ombrix.CmdLine.h"
#include "Ombrix.SystemInfo.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Platform::TStringList;

// ---- TOmbrixPath ----------------------------------------------------------

namespace {

std::string HomeFolder() {
  if (TOmbrixSystemInfo::FRunWithRootRights) return "/home/" + TOmbrixSystemInfo::FUserName;
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

std::string TOmbrixPath::GetUserDirPath(const std::string& Key, const std::string& Default) {
  const std::string home = HomeFolder();
  const std::string fallback = Platform::IncludeTrailingSlashJoin(home, Default);

  if (!FUserDirs) {
    // The cache exists from the first lookup on, also when the file is
    // missing or its load fails: the file is looked at once per process.
    FUserDirs.emplace();
    const std::string fileName = home + "/.config/user-dirs.dirs";
    if (Platform::FileExists(fileName)) {
      TStringList lines;
      lines.LoadFromFile(fileName, TOmbrixSystemInfo::FEncoding);
      *FUserDirs = std::move(lines);
    }
  }

  std::string value = FUserDirs->Values(Key);
  if (value.empty()) return fallback;
  value = Platform::DequoteDoubled(value);
  const std::string::size_type at = value.find("$HOME");
  if (at != std::string::npos) value.replace(at, 5, home);
  return value;
}

std::string TOmbrixPath::GetDesktopPath() { return GetUserDirPath("XDG_DESKTOP_DIR", "Desktop"); }
std::string TOmbrixPath::GetDownloadsPath() { return GetUserDirPath("XDG_DOWNLOAD_DIR", "Downloads"); }
std::string TOmbrixPath::GetPublicPath() { return GetUserDirPath("XDG_PUBLICSHARE_DIR", "Public"); }
std::string TOmbrixPath::GetDocumentsPath() { return GetUserDirPath("XDG_DOCUMENTS_DIR", "Documents"); }
std::string TOmbrixPath::GetMusicPath() { return GetUserDirPath("XDG_MUSIC_DIR", "Music"); }
std::string TOmbrixPath::GetPicturesPath() { return GetUserDirPath("XDG_PICTURES_DIR", "Pictures"); }
std::string TOmbrixPath::GetMoviesPath() { return GetUserDirPath("XDG_VIDEOS_DIR", "Videos"); }

void TOmbrixPath::Finalize() { FUserDirs.reset(); }

// ---- TOmbrixFile ----------------------------------------------------------

namespace {

using TPermission = TOmbrixFile::TPermission;

mode_t ModeBits(TOmbrixFile::TPermissions Set, mode_t Read, mode_t Write, mode_t Execute) {
  mode_t m = 0;
  if (Set.Contains(TPermission::Read)) m |= Read;
  if (Set.Contains(TPermission::Write)) m |= Write;
  if (Set.Contains(TPermission::Execute)) m |= Execute;
  return m;
}

bool HasTrustedMark(const TStringList& Info) {
  for (const std::string& line : Info)
    if (Platform::SameText(line, "metadata::trusted: true")) return true;
  return false;
}

}  // namespace

bool TOmbrixFile::SetFilePermissions(const std::string& FilePath, TPermissions User, TPermissions Group,
                                     TPermissions Other) {
  if (!Platform::FileExists(FilePath)) return false;
  // The whole permission part is replaced: set-ID and sticky bits go.
  const mode_t mode = ModeBits(User, S_IRUSR, S_IWUSR, S_IXUSR) | ModeBits(Group, S_IRGRP, S_IWGRP, S_IXGRP) |
                      ModeBits(Other, S_IROTH, S_IWOTH, S_IXOTH);
  // A file that already has exactly this mode needs no chmod, which only
  // its owner (or root) may call: the programs that the elevated copy left
  // root's and 0775 are then fine for the desktop user too.
  struct stat st {};
  if (::stat(FilePath.c_str(), &st) == 0 && (st.st_mode & 07777) == mode) return true;
  return ::chmod(FilePath.c_str(), mode) == 0;
}

bool TOmbrixFile::MakeFileExecutable(const std::string& FilePath) {
  const TPermissions all{TPermission::Read, TPermission::Write, TPermission::Execute};
  return SetFilePermissions(FilePath, all, all, {TPermission::Read, TPermission::Execute});
}

bool TOmbrixFile::SetOwnerShip(const std::string& FilePath) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(TOmbrixSystemInfo::FUserName.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  return ::chown(FilePath.c_str(), found->pw_uid, found->pw_gid) == 0;
}

std::unique_ptr<TStringList> TOmbrixFile::GetGIOInfo(const std::string& FilePath) {
  return TOmbrixCmdLine::ExecuteCommandLineSynch(
      "gio info " + TOmbrixCmdLine::QuotePath(FilePath),
      {TOmbrixCmdLine::TCmdOption::CatchStdError, TOmbrixCmdLine::TCmdOption::TrimLine});
}

bool TOmbrixFile::MarkFileTrusted(const std::string& FilePath) {
  // Asking first keeps an already trusted file to a single gio run.
  if (HasTrustedMark(*GetGIOInfo(FilePath))) return true;
  TOmbrixCmdLine::ExecuteCommandLineSynch("gio set " + TOmbrixCmdLine::QuotePath(FilePath) + " \"metadata::trusted\" true",
                                          TOmbrixCmdLine::TOnNewLine{}, {TOmbrixCmdLine::TCmdOption::CatchStdError});
  // The set's own output proves nothing; only the mark that gio shows
  // afterwards counts.
  return HasTrustedMark(*GetGIOInfo(FilePath));
}

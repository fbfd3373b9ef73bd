// The user's standard folders, file modes, owner and desktop trust marks.
#pragma once

#include "Classes.h"
#include "SysUtils.h"

#include <memory>
#include <optional>
#include <string>

class TOmbrixPath {
public:
  static std::string GetDesktopPath();
  static std::string GetDownloadsPath();
  static std::string GetPublicPath();
  static std::string GetDocumentsPath();
  static std::string GetMusicPath();
  static std::string GetPicturesPath();
  static std::string GetMoviesPath();

  // End of program: drops the cached user-folder file.
  static void Finalize();

private:
  static std::string GetUserDirPath(const std::string& Key, const std::string& Default);
  static inline std::optional<Platform::TStringList> FUserDirs;
};

class TOmbrixFile {
public:
  enum class TPermission : std::uint8_t { Read = 0, Write = 1, Execute = 2 };
  using TPermissions = Platform::TSet<TPermission>;

  // Replaces the whole permission part (set-ID and sticky bits go); true at
  // once, without chmod, when the file's permission bits already are
  // exactly the requested mode, so a file that is not the caller's passes.
  static bool SetFilePermissions(const std::string& FilePath, TPermissions User, TPermissions Group, TPermissions Other);
  static bool MakeFileExecutable(const std::string& FilePath);
  static bool SetOwnerShip(const std::string& FilePath);
  static std::unique_ptr<Platform::TStringList> GetGIOInfo(const std::string& FilePath);
  static bool MarkFileTrusted(const std::string& FilePath);
};

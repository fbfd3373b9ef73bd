// The distribution's package manager: listing, updating and installing.
#pragma once

#include "Classes.h"
#include "Ombrix.CmdLine.h"
#include "SysUtils.h"

#include <functional>
#include <memory>
#include <string>

class EOmbrixPackageManager : public Platform::Exception {
public:
  using Platform::Exception::Exception;
};

namespace OmbrixPackageManager {
inline constexpr const char* rsLinuxDistNotSupport = "Linux Distribution \"%s\" not supported";
}

class TOmbrixPackageManager {
public:
  using TOnPackageInstalled = std::function<void(const std::string& Subject, bool Success, const std::string& ErrorMessage)>;

  static std::string GetLinuxInstallerCommand();
  static std::unique_ptr<Platform::TStringList> GetInstalledPackages();

  static void InstallPackage(const std::string& PackageName, TOnPackageInstalled OnPackageInstalled,
                             TOmbrixCmdLine::TOnNewLine OnLog);
  static void UpdatePackageInstaller(TOnPackageInstalled OnPackageInstallerUpdated, bool SingleStep,
                                     TOmbrixCmdLine::TOnNewLine OnLog);
  // PackageNames stays the caller's: it is read now and again when the run
  // ends, so it must live, unchanged, until the end callback has run.
  static void UpdatePackageInstallerAndInstallPackagesInSingleStep(
      const Platform::TStringList& PackageNames, TOnPackageInstalled OnPackageInstallerUpdatedAndAllPackageInstalled,
      TOmbrixCmdLine::TOnNewLine OnLog);
};

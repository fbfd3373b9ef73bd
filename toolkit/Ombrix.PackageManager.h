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
// A name outside the package-name characters of the distribution's family
// (apt, then yum) is refused before anything runs.
inline constexpr const char* rsInvalidPackageName =
    "Invalid package name \"%s\": a package name holds only a-z, 0-9, \"+\", \"-\" and \".\", begins with a "
    "letter or a digit and is at least two characters long, optionally followed by \":\" and an architecture";
inline constexpr const char* rsInvalidRpmPackageName =
    "Invalid package name \"%s\": a package name holds only letters, digits, \"+\", \"-\", \".\" and \"_\", "
    "begins with a letter or a digit and is at least two characters long";
}

class TOmbrixPackageManager {
public:
  using TOnPackageInstalled = std::function<void(const std::string& Subject, bool Success, const std::string& ErrorMessage)>;

  static std::string GetLinuxInstallerCommand();
  static std::unique_ptr<Platform::TStringList> GetInstalledPackages();

  // The names go to a shell that runs as root. A name with any character
  // that a package name cannot hold (rsInvalidPackageName) makes the call
  // run nothing and report false, like a distribution of neither family.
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

// Shared set-up of the in-process system facts tests: every test starts from
// the empty facts of a program that has not started yet, with the variables
// it touches and the C locale restored afterwards.
#pragma once

#include "Ombrix.SystemInfo.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace kvtest {

using Info = TOmbrixSystemInfo;

inline void ResetFacts() {
  Info::Finalize();
  Info::FUID = 0;
  Info::FRunWithRootRights = false;
  Info::FEncoding = nullptr;
}

// A folder of its own per test, so parallel runs never share files.
class TTempDir {
public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-sysinfo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  std::string Path(const std::string& Name) const { return (FPath / Name).string(); }
  std::string Write(const std::string& Name, const std::string& Bytes) const {
    std::ofstream(Path(Name), std::ios::binary) << Bytes;
    return Path(Name);
  }

private:
  std::filesystem::path FPath;
};

class SystemInfoTest : public testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"LANG", "PKEXEC_UID", "SUDO_USER", "SUDO_UID", "LOGNAME", "USER"}) {
      const char* v = std::getenv(name);
      FSavedEnv[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ResetFacts();
  }
  void TearDown() override {
    for (const auto& [name, value] : FSavedEnv) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::setlocale(LC_ALL, "C");
    ResetFacts();
  }

  // Switches the whole process to a locale the test setup generates.
  static void UseLocale(const char* Name) {
    ASSERT_NE(std::setlocale(LC_ALL, Name), nullptr)
        << "locale " << Name << " is missing; scripts/install-deps.sh test generates it";
  }

  // Sets the listed variables and removes every other one of the managed set.
  void SetOnlyEnv(const std::map<std::string, std::string>& Vars) {
    for (const auto& [name, value] : FSavedEnv) ::unsetenv(name.c_str());
    for (const auto& [name, value] : Vars) ::setenv(name.c_str(), value.c_str(), 1);
  }

private:
  std::map<std::string, std::optional<std::string>> FSavedEnv;
};

}  // namespace kvtest

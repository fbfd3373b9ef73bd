// Facts about the running machine, collected once at start-up.
#pragma once

#include "Classes.h"
#include "SysUtils.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class TOmbrixSystemInfo {
public:
  using TStringList = Platform::TStringList;
  using TJSONObject = nlohmann::ordered_json;

  enum class TDistributionKind : std::uint8_t { Unknown = 0, Ubuntu = 1, Mint = 2, Debian = 3, RedHat = 4, Fedora = 5 };

  struct TDistribution {
    TDistributionKind Kind = TDistributionKind::Unknown;
    std::string ID;
    std::string BaseID;
    std::string CodeName;
    std::string PrettyName;
    double Release = 0;
    std::optional<TStringList> Details;  // absent before start-up and after Finalize
    std::string SourceFile;

    // Name of the kind held in FDistribution, whatever record it is called on.
    std::string KindStr() const;
    TJSONObject ToJSON() const;
  };

  struct TKernel {
    std::string SystemName;
    std::string NodeName;
    std::string Release;
    std::string Machine;

    std::string PrettyName() const;
    TJSONObject ToJSON() const;
  };

  struct TCPU {
    std::string ModelName;
    std::string VendorID;
    double CPUMHz = 0;
    std::int32_t LogicalCores = 0;
    bool FPU = false;
    std::string CacheSize;
    std::optional<TStringList> Details;

    std::string PrettyName() const;
    TJSONObject ToJSON() const;
  };

  struct TUser {
    std::string UserName;
    std::uint32_t UserID = 0;
    std::uint32_t GroupID = 0;
    std::string RealName;
    std::string HomeDirectory;
    std::string ShellProgram;

    bool IsInteractiveUser() const;
    bool IsCurrentUser() const;
    TJSONObject ToJSON() const;
  };

  struct TMemory {
    std::int64_t Total = 0;
    std::int64_t Free = 0;
    std::int64_t Available = 0;
    std::int64_t Buffers = 0;
    std::int64_t Cached = 0;
    std::optional<TStringList> Details;  // owned; a copy owns a copy

    std::string PrettyFormat() const;
  };

  // ---- class fields, filled by Initialize ----
  static inline std::uint32_t FUID = 0;
  static inline bool FRunWithRootRights = false;
  static inline std::string FUserName;
  static TDistribution FDistribution;
  static TKernel FKernel;
  static TCPU FCPU;
  static inline std::string FLanguage;
  static inline std::string FRegion;
  static inline const Platform::TEncoding* FEncoding = nullptr;  // shared, never owned
  static inline std::string FEncodingStr;

  static void Initialize();
  static void Finalize();

  static std::string GetLibraryVersion();
  static std::string GetLanguageAndRegion();

  static TJSONObject ToJSON();
  static bool GetUser(std::uint32_t UserID, TUser& User);
  static std::vector<TUser> GetUserList(bool OnlyInteractiveUsers);

  // The start-up steps, in the order Initialize runs them. Public so that
  // tests can run one step against a prepared environment.
  static void ReadLocale();
  static void ReadCurrentUser();
  static void ReadInvokingUser();
  static void ReadDistribution();
  static void ReadKernel();
  static void ReadCPU();

  // The same two file steps reading other paths than the fixed ones.
  static void ReadDistributionFrom(const std::string& OsReleasePath, const std::string& LsbReleasePath);
  static void ReadCPUFrom(const std::string& CpuInfoPath);
};

inline TOmbrixSystemInfo::TDistribution TOmbrixSystemInfo::FDistribution{};
inline TOmbrixSystemInfo::TKernel TOmbrixSystemInfo::FKernel{};
inline TOmbrixSystemInfo::TCPU TOmbrixSystemInfo::FCPU{};

// Functions of the unit that the class uses; declared here for the tests.
namespace OmbrixSystemInfo {
// New list with the lines of a text file; raises Platform::EInOutError.
std::unique_ptr<Platform::TStringList> LoadTextFileLines(const std::string& FileName);
bool IsYesOrTrue(const std::string& Text);
std::string FormatByteSize(std::int64_t Value);

// The codes of the language table behind GetLanguageAndRegion, in the order
// it is searched, each with the region codes it has texts for.
struct TLanguageCodes {
  std::string Language;
  std::vector<std::string> Regions;
};
std::vector<TLanguageCodes> LanguageTableCodes();
}  // namespace OmbrixSystemInfo

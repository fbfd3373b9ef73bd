// The JSON forms: keys in their order, numbers as numbers of the right kind,
// string lists as comma text, and the system report.
#include "SystemInfoFixture.h"

namespace kvtest {
namespace {

using Json = Info::TJSONObject;
using VT = nlohmann::json::value_t;

// Keys are collected in iteration order, so comparing them with a list checks the order ToJSON
// wrote them in.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// Expected member: key and kind of value, in order.
using Shape = std::vector<std::pair<std::string, VT>>;

// Checks that the value is an object, that its keys appear in exactly this sequence, and that each
// value has the given JSON type. The key-list ASSERT stops the test before at() could be called on
// a key that is missing.
void ExpectShape(const Json& j, const Shape& shape) {
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> expectedKeys;
  for (const auto& [key, type] : shape) expectedKeys.push_back(key);
  ASSERT_EQ(Keys(j), expectedKeys);
  for (const auto& [key, type] : shape) EXPECT_EQ(j.at(key).type(), type) << key;
}

const Shape DistributionShape = {{"Kind", VT::string},       {"ID", VT::string},         {"BaseID", VT::string},
                                 {"CodeName", VT::string},   {"PrettyName", VT::string}, {"Release", VT::number_float},
                                 {"Details", VT::string},    {"SourceFile", VT::string}};
const Shape KernelShape = {
    {"SystemName", VT::string}, {"NodeName", VT::string}, {"Release", VT::string}, {"Machine", VT::string}};
const Shape CpuShape = {{"ModelName", VT::string},     {"VendorID", VT::string},
                        {"CPUMHz", VT::number_float},  {"LogicalCores", VT::number_integer},
                        {"FPU", VT::boolean},          {"CacheSize", VT::string},
                        {"Details", VT::string}};

// dump() shows Release as 22.1, a number. Details becomes comma text: the entry that holds a blank
// and quotes is wrapped in double quotes, with its inner quotes doubled.
TEST_F(SystemInfoTest, DistributionJsonCarriesEveryField) {
  TTempDir dir;
  Info::ReadDistributionFrom(
      dir.Write("os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=22.10\nVERSION_CODENAME=kinetic\n"
                              "PRETTY_NAME=\"Ubuntu 22.10\"\n"),
      dir.Path("lsb-release"));
  Json j = Info::FDistribution.ToJSON();
  ExpectShape(j, DistributionShape);
  EXPECT_EQ(j["Kind"], "Ubuntu");
  EXPECT_EQ(j["ID"], "ubuntu");
  EXPECT_EQ(j["BaseID"], "debian");
  EXPECT_EQ(j["CodeName"], "kinetic");
  EXPECT_EQ(j["PrettyName"], "Ubuntu 22.10");
  EXPECT_EQ(j["Release"].dump(), "22.1") << "a number, not the text 22.10";
  EXPECT_EQ(j["Details"],
            R"(ID=ubuntu,ID_LIKE=debian,VERSION_ID=22.10,VERSION_CODENAME=kinetic,"PRETTY_NAME=""Ubuntu 22.10""")");
  EXPECT_EQ(j["SourceFile"], dir.Path("os-release"));
}

// An absent list and an empty list both give "". A list holding a single empty string gives a pair
// of quotes, so it can be told apart from those. A trailing empty entry among other entries leaves
// nothing after the last comma.
TEST_F(SystemInfoTest, DetailsCommaTextOfEmptyAndAbsentLists) {
  Info::TDistribution d;
  EXPECT_EQ(d.ToJSON()["Details"], "") << "no list";
  d.Details.emplace();
  EXPECT_EQ(d.ToJSON()["Details"], "");
  d.Details->Add("");
  EXPECT_EQ(d.ToJSON()["Details"], "\"\"");
  Info::TCPU cpu;
  EXPECT_EQ(cpu.ToJSON()["Details"], "");
  cpu.Details = Platform::TStringList{"processor=0", "flags=fpu vme", ""};
  EXPECT_EQ(cpu.ToJSON()["Details"], "processor=0,\"flags=fpu vme\",");
}

// CPUMHz is assigned the integer 1992 but is written as 1992.0, matching its number_float shape.
TEST_F(SystemInfoTest, KernelAndCpuJson) {
  Json kernel = Info::TKernel{"Linux", "node1", "6.8.0", "x86_64"}.ToJSON();
  ExpectShape(kernel, KernelShape);
  EXPECT_EQ(kernel.dump(), R"({"SystemName":"Linux","NodeName":"node1","Release":"6.8.0","Machine":"x86_64"})");

  Info::TCPU cpu;
  cpu.ModelName = "M";
  cpu.VendorID = "V";
  cpu.CPUMHz = 1992;
  cpu.LogicalCores = 8;
  cpu.FPU = true;
  cpu.CacheSize = "8192 KB";
  cpu.Details = Platform::TStringList{"a=b"};
  Json j = cpu.ToJSON();
  ExpectShape(j, CpuShape);
  EXPECT_EQ(j.dump(), R"({"ModelName":"M","VendorID":"V","CPUMHz":1992.0,"LogicalCores":8,"FPU":true,)"
                      R"("CacheSize":"8192 KB","Details":"a=b"})");
}

// 4294967295 is the largest 32-bit unsigned value. uid and GID must come out as number_unsigned so
// that they print as written here. isCurrentUser is true because FUID equals this uid.
TEST_F(SystemInfoTest, UserJsonWritesIdsUnsigned) {
  Info::FUID = 4294967295u;
  Info::TUser user{"alice", 4294967295u, 2147483648u, "Alice,,,", "/home/alice", "/bin/bash"};
  Json j = user.ToJSON();
  ExpectShape(j, {{"uid", VT::number_unsigned},
                  {"GID", VT::number_unsigned},
                  {"name", VT::string},
                  {"realName", VT::string},
                  {"isInteractiveUser", VT::boolean},
                  {"isCurrentUser", VT::boolean},
                  {"homeDir", VT::string},
                  {"shell", VT::string}});
  EXPECT_EQ(j.dump(), R"({"uid":4294967295,"GID":2147483648,"name":"alice","realName":"Alice,,,",)"
                      R"("isInteractiveUser":true,"isCurrentUser":true,"homeDir":"/home/alice","shell":"/bin/bash"})");
}

// The first ToJSON reports Language as "C", as it was set. The second call shows "<default
// locale>" instead, so the report changes FLanguage after writing it. Region is empty, and
// LanguageAndRegion is "<default locale>" both times.
TEST_F(SystemInfoTest, ReportGathersTheFactsAndShowsLanguageBeforeItsRewrite) {
  Info::FUID = 4294967295u;
  Info::FUserName = "root";
  Info::FLanguage = "C";
  Info::FEncodingStr = "UTF-8";
  Info::FEncoding = &Platform::TEncoding::UTF8();
  Info::FKernel = {"Linux", "node1", "6.8.0", "x86_64"};
  Info::FCPU.LogicalCores = 4;

  Json first = Info::ToJSON();
  ASSERT_EQ(Keys(first), (std::vector<std::string>{"UserID", "UserName", "Distribution", "Language", "Region",
                                                   "LanguageAndRegion", "Encoding", "Kernel", "CPU"}));
  EXPECT_EQ(first["UserID"].type(), VT::number_unsigned);
  EXPECT_EQ(first["UserID"].get<std::uint64_t>(), 4294967295u);
  EXPECT_EQ(first["UserName"], "root");
  ExpectShape(first["Distribution"], DistributionShape);
  EXPECT_EQ(first["Distribution"]["Kind"], "Unknown");
  EXPECT_EQ(first["Language"], "C");
  EXPECT_EQ(first["Region"], "");
  EXPECT_EQ(first["LanguageAndRegion"], "<default locale>");
  EXPECT_EQ(first["Encoding"], "UTF-8");
  EXPECT_EQ(first["Kernel"], Info::FKernel.ToJSON());
  ExpectShape(first["CPU"], CpuShape);
  EXPECT_EQ(first["CPU"]["LogicalCores"], 4);

  Json second = Info::ToJSON();
  EXPECT_EQ(second["Language"], "<default locale>");
  EXPECT_EQ(second["LanguageAndRegion"], "<default locale>");
}

TEST_F(SystemInfoTest, FinalizeReleasesTheListsAndTexts) {
  ::setenv("LANG", "de_CH.UTF-8", 1);
  // Initialize reads the real machine, after LANG has been set.
  Info::Initialize();
  ASSERT_TRUE(Info::FDistribution.Details.has_value());
  ASSERT_TRUE(Info::FCPU.Details.has_value());
  ASSERT_FALSE(Info::FKernel.SystemName.empty());
  // Finalize drops both Details lists and empties the texts but leaves FEncoding pointing at the
  // shared UTF-8 encoding. This is why ResetFacts clears FEncoding itself.
  Info::Finalize();
  EXPECT_FALSE(Info::FDistribution.Details.has_value());
  EXPECT_FALSE(Info::FCPU.Details.has_value());
  EXPECT_EQ(Info::FDistribution.SourceFile + Info::FKernel.SystemName + Info::FCPU.ModelName + Info::FUserName +
                Info::FLanguage + Info::FRegion + Info::FEncodingStr,
            "");
  EXPECT_EQ(Info::FEncoding, &Platform::TEncoding::UTF8()) << "the shared encoding is not released";
}

}  // namespace
}  // namespace kvtest

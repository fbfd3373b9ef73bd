// Addresses as "/bin/ip addr" prints them: the real tool in fresh network
// namespaces with documentation addresses, and a scripted tool for the
// lines no real interface prints.
#include "Ombrix.CmdLine.h"
#include "Ombrix.NetInfo.h"
#include "Ombrix.SystemInfo.h"
#include "machine_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

using namespace MachineTest;
using TList = std::vector<std::string>;

namespace {

// Every case sets the UTF-8 encoding and a non-root run before anything calls /bin/ip.
void UseUtf8() {
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  TOmbrixSystemInfo::FRunWithRootRights = false;
}

// ---- the real tool ----------------------------------------------------------

struct TNamespaceCase {
  const char* Name;
  const char* Setup;  // shell commands run inside the new namespace
  TList IPv4;
  TList IPv6;
};
void PrintTo(const TNamespaceCase& c, std::ostream* os) { *os << c.Name; }

// The kernel lists the veth peer (v1) before v0, each interface's addresses
// in the order they were added. Link-local addresses and duplicate address
// detection are switched off so that the listing is exact.
const char* const cVethPair =
    "set -e; ip link add v0 type veth peer name v1;"
    "ip link set v0 addrgenmode none; ip link set v1 addrgenmode none;"
    "ip addr add 192.0.2.10/24 dev v0;"
    "ip addr add 198.51.100.1 peer 198.51.100.2/32 dev v0;"
    "ip addr add 192.0.2.11/24 dev v1;"
    "ip addr add 192.0.2.10/24 dev v1;"
    "ip addr add 2001:db8::10/64 dev v0 nodad;"
    "ip addr add 2001:db8::11/64 dev v1 nodad;"
    "ip link set v0 up; ip link set v1 up; ip link set lo up";

const TNamespaceCase cNamespaceCases[] = {
    {"NothingUp", "true", {}, {}},
    {"LoopbackOnly", "ip link set lo up", {"127.0.0.1"}, {"::1"}},
    {"VethPair", cVethPair,
     {"127.0.0.1", "192.0.2.11", "192.0.2.10", "192.0.2.10", "198.51.100.1 peer 198.51.100.2"},
     {"::1", "2001:db8::11", "2001:db8::10"}},
};

// unshare is never undone. The next case's SetUp moves the thread into yet another fresh
// namespace, so no case sees another's interfaces or the machine's.
class NetNamespace : public testing::TestWithParam<TNamespaceCase> {
protected:
  void SetUp() override {
    UseUtf8();
    // Network namespaces belong to the thread; the runner's shell is forked
    // from this one, so it sees only the new namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno) << " (run as root)";
    // A non-zero status fails SetUp, and the case then ends before its body runs.
    ASSERT_EQ(std::system(GetParam().Setup), 0) << GetParam().Setup;
  }
};

TEST_P(NetNamespace, ListsEveryAddressOfTheFamilyInOutputOrder) {
  // An empty log callback is the first of the two ways to call the getters.
  EXPECT_EQ(Lines(*TOmbrixNetInfo::GetIPv4Addr({})), GetParam().IPv4);
  EXPECT_EQ(Lines(*TOmbrixNetInfo::GetIPv6Addr({})), GetParam().IPv6);

  int logCalls = 0;
  TOmbrixNetInfo::TOnLog log = [&](const std::string&) { ++logCalls; };
  // With a log callback the lists are the same, and a successful run of the tool calls it zero
  // times.
  EXPECT_EQ(Lines(*TOmbrixNetInfo::GetIPv4Addr(log)), GetParam().IPv4);
  EXPECT_EQ(Lines(*TOmbrixNetInfo::GetIPv6Addr(log)), GetParam().IPv6);
  EXPECT_EQ(logCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(RealIp, NetNamespace, testing::ValuesIn(cNamespaceCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- a scripted tool over /bin/ip -------------------------------------------

struct TFakeCase {
  const char* Name;
  const char* Out;
  const char* Err;
  TList IPv4;
  TList IPv6;
  const char* Failure;  // message of the EOmbrixCmdLine expected, or null
};
void PrintTo(const TFakeCase& c, std::ostream* os) { *os << c.Name; }

// The cases show the reading rule. After leading blanks or tabs, the lower-case family word must
// be followed by a space, and the entry is the text from there up to the first slash. So "inet /8"
// gives an empty entry. A line without a slash is skipped, and so are "inet/x", "Inet", "INET6"
// and "inet6" followed by a tab. Blanks inside are kept ("a b"), and a line starting with "e:" is
// no error. A line starting with "E: " makes the getter raise with the text after it, whatever
// addresses came before.
const TFakeCase cFakeCases[] = {
    {"TwoInterfaces",
     "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
     "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
     "    inet 127.0.0.1/8 scope host lo\n"
     "    inet6 ::1/128 scope host\n"
     "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000\n"
     "    inet 192.0.2.20/24 brd 192.0.2.255 scope global dynamic eth0\n"
     "    inet6 fe80::a00:27ff:fe4e:66a1/64 scope link\n",
     "", {"127.0.0.1", "192.0.2.20"}, {"::1", "fe80::a00:27ff:fe4e:66a1"}, nullptr},
    {"OddLines",
     "    inet 203.0.113.1 peer 203.0.113.2/32 scope global ppp0\n"
     "    inet 203.0.113.3\n"
     "    Inet 203.0.113.4/8\n"
     "inet/x\n"
     "    INET6 2001:db8::4/64\n"
     "    inet /8\n"
     "\t inet 203.0.113.5/24\t \r\n"
     "    inet6 2001:db8::5/64 scope global\n"
     "    inet6 /64\n"
     "    inet6\t2001:db8::6/64\n"
     "    inet a b/c/d\n"
     "    inet 203.0.113.5/24\n"
     "    e: not an error/line\n",
     "", {"203.0.113.1 peer 203.0.113.2", "", "203.0.113.5", "a b", "203.0.113.5"}, {"2001:db8::5", ""}, nullptr},
    {"ToolMissing", "", "sh: 1: /bin/ip: not found\n", {}, {}, nullptr},
    {"ErrorLine",
     "    inet 192.0.2.1/24 scope global eth0\n"
     "E: x\n"
     "    inet 192.0.2.2/24 scope global eth0\n",
     "", {}, {}, "Command /bin/ip addr failed: x"},
};

class IsolatedFakeIp : public testing::TestWithParam<TFakeCase> {
protected:
  void SetUp() override {
    if (!InIsolatedRun("fake-ip")) GTEST_SKIP() << "needs the scripted ip of isolated-run.sh";
    UseUtf8();
    const std::string base = FDir / "case";
    WriteFile(base + ".out", GetParam().Out);
    WriteFile(base + ".err", GetParam().Err);
    ::setenv("KV_IP_CASE", base.c_str(), 1);
  }
  TTempDir FDir;
};

TEST_P(IsolatedFakeIp, TakesTheTextBetweenFamilyWordAndFirstSlash) {
  const TFakeCase& c = GetParam();
  if (c.Failure) {
    // Each getter runs the tool on its own, so each must raise the same message.
    for (auto get : {&TOmbrixNetInfo::GetIPv4Addr, &TOmbrixNetInfo::GetIPv6Addr}) {
      try {
        get({});
        ADD_FAILURE() << "no exception";
      } catch (const EOmbrixCmdLine& e) {
        EXPECT_EQ(e.Message(), c.Failure);
      }
    }
    return;
  }
  EXPECT_EQ(Lines(*TOmbrixNetInfo::GetIPv4Addr({})), c.IPv4);
  EXPECT_EQ(Lines(*TOmbrixNetInfo::GetIPv6Addr({})), c.IPv6);
}

INSTANTIATE_TEST_SUITE_P(ScriptedIp, IsolatedFakeIp, testing::ValuesIn(cFakeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

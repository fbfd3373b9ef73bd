// The address label from the real "/bin/ip", in network namespaces of this
// test's own, holding documentation addresses only. Needs root.
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

using namespace WindowTest;
using SI = TOmbrixSystemInfo;
using I = TfmxKelvaneInspector;

namespace {

struct TAddressCase {
  const char* Name;
  const char* Setup;  // shell commands run inside the new namespace
  SI::TDistributionKind Kind;
  const char* Label;
  bool PackagesRead;
};

// The kernel lists the veth peer (kv1) before kv0. No link-local addresses,
// so the listing is exactly what is set up here.
#define KV_VETH "set -e; ip link add kv0 type veth peer name kv1; " \
                "ip link set kv0 addrgenmode none; ip link set kv1 addrgenmode none; ip link set lo up; "

const TAddressCase cCases[] = {
    {"NothingUp", "true", SI::TDistributionKind::Debian, "IPv4", true},
    {"LoopbackOnly", "ip link set lo up", SI::TDistributionKind::Debian, "IPv4", true},
    {"LoopbackAndOneLanAddress", KV_VETH "ip addr add 192.0.2.10/24 dev kv0", SI::TDistributionKind::Debian,
     "192.0.2.10", true},
    // The first reported address wins, not the smallest.
    {"TwoLanAddresses", KV_VETH "ip addr add 192.0.2.10/24 dev kv0; ip addr add 192.0.2.20/24 dev kv1",
     SI::TDistributionKind::Debian, "192.0.2.20", true},
    {"TwoOnOneInterface", KV_VETH "ip addr add 192.0.2.30/24 dev kv0; ip addr add 192.0.2.5/24 dev kv0",
     SI::TDistributionKind::Debian, "192.0.2.30", true},
    // Without a package list no address is read.
    {"UnknownDistribution", KV_VETH "ip addr add 192.0.2.10/24 dev kv0", SI::TDistributionKind::Unknown, "IPv4",
     false},
};

class NetnsAddress : public WindowFixture, public testing::WithParamInterface<TAddressCase> {
protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The namespace belongs to this thread; the shell that runs "/bin/ip"
    // is forked from it. The display connection made before stays open.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system(GetParam().Setup), 0) << GetParam().Setup;
  }
};

TEST_P(NetnsAddress, ShowsTheFirstAddressThatIsNotLoopback) {
  SI::FDistribution.Kind = GetParam().Kind;
  auto form = MakeWindow();
  if (GetParam().PackagesRead) {
    form->FormShow();
    EXPECT_NE(I::InstalledPackages(*form), nullptr);
  } else {
    EXPECT_THROW(form->FormShow(), Platform::Exception);
    EXPECT_EQ(I::InstalledPackages(*form), nullptr);
  }
  EXPECT_EQ(form->lblIPv4->get_text(), GetParam().Label);
}

INSTANTIATE_TEST_SUITE_P(Window, NetnsAddress, testing::ValuesIn(cCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

// Kernel answers decoded from their bytes.
#include <linux/netlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netlink.h"

namespace vantra::net {
namespace {

std::vector<uint32_t> fromHex(const std::string& hex) {
    std::vector<uint32_t> words((hex.size() / 2 + 3) / 4);
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    for (size_t i = 0; i < hex.size() / 2; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return words;
}

const nlmsghdr* header(const std::vector<uint32_t>& words) {
    return reinterpret_cast<const nlmsghdr*>(words.data());
}

// This machine's kernel refusing RTM_NEWLINK of kind "wireguard" with NETLINK_EXT_ACK and
// NETLINK_CAP_ACK on: error -95, flags NLM_F_CAPPED | NLM_F_ACK_TLVS, NLMSGERR_ATTR_MSG.
const char* kRefusedKind =
    "3c000000020000030700000004020000a1ffffff4000000010000506070000000000000018000100556e6b6e6f"
    "776e20646576696365207479706500";

// The recorded answer as the kernel of the architecture the test runs on sends it: errno numbers
// are the architecture's (EOPNOTSUPP is 95 on x86-64, 122 on MIPS).
std::vector<uint32_t> refusedKind() {
    auto words = fromHex(kRefusedKind);
    auto* hdr = reinterpret_cast<nlmsghdr*>(words.data());
    auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(hdr));
    EXPECT_EQ(err->error, -95);
    err->error = -EOPNOTSUPP;
    return words;
}

TEST(KernelError, CappedAckWithTheKernelsText) {
    auto words = refusedKind();
    orso::Error err = KernelError(header(words));
    EXPECT_TRUE(err.is_errno(EOPNOTSUPP));
    EXPECT_EQ(err.message(), "operation not supported: Unknown device type");
    EXPECT_EQ(err.cause().message(), "operation not supported");
}

TEST(KernelError, WithoutAttributesOnlyTheErrno) {
    auto words = refusedKind();
    auto* hdr = reinterpret_cast<nlmsghdr*>(words.data());
    hdr->nlmsg_flags &= ~NLM_F_ACK_TLVS;
    orso::Error err = KernelError(hdr);
    EXPECT_TRUE(err.is_errno(EOPNOTSUPP));
    EXPECT_EQ(err.message(), "operation not supported");
}

// Without NETLINK_CAP_ACK the request comes back before the attributes.
TEST(KernelError, UncappedAckSkipsTheEchoedRequest) {
    Message ack(NLMSG_ERROR, NLM_F_ACK_TLVS);
    ack.hdr()->nlmsg_flags &= ~NLM_F_REQUEST;
    auto* err = ack.Extra<nlmsgerr>();
    err->error = -EEXIST;
    err->msg.nlmsg_len = sizeof(nlmsghdr) + 8;
    std::memset(mnl_nlmsg_put_extra_header(ack.hdr(), 8), 0x01, 8);  // the echoed payload
    mnl_attr_put_strz(ack.hdr(), NLMSGERR_ATTR_MSG, "ipv4: Address already assigned");
    orso::Error e = KernelError(ack.hdr());
    EXPECT_TRUE(e.is_errno(EEXIST));
    EXPECT_EQ(e.message(), "file exists: ipv4: Address already assigned");
}

TEST(KernelError, AcksAndDumpEnds) {
    Message ok(NLMSG_ERROR, 0);
    ok.Extra<nlmsgerr>()->error = 0;
    EXPECT_FALSE(KernelError(ok.hdr()));

    Message done(NLMSG_DONE, NLM_F_MULTI);
    *done.Extra<int>() = 0;
    EXPECT_FALSE(KernelError(done.hdr()));
    *reinterpret_cast<int*>(mnl_nlmsg_get_payload(done.hdr())) = -ENODEV;
    EXPECT_TRUE(KernelError(done.hdr()).is_errno(ENODEV));

    Message empty_done(NLMSG_DONE, NLM_F_MULTI);
    EXPECT_FALSE(KernelError(empty_done.hdr()));

    Message truncated(NLMSG_ERROR, 0);
    *truncated.Extra<int>() = -EPERM;  // shorter than struct nlmsgerr
    EXPECT_TRUE(KernelError(truncated.hdr()).is_errno(EBADMSG));
}

}  // namespace
}  // namespace vantra::net

// The buffers of the batched system calls of an event loop (loop.h): the packets of one recvmmsg
// with their senders, and the headers of one sendmmsg. The loop serves its interfaces one after
// another, so one set serves them all, however many interfaces there are.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bfd/packet.h"

namespace vantra::bfd {

struct bfdPeerSession;

struct bfdBatch {
    static constexpr size_t kRecvBatch = 64;
    static constexpr size_t kRecvBufSize = 128;

    bfdBatch() {
        for (size_t i = 0; i < kRecvBatch; ++i) {
            recvIovs[i] = {recvBufs[i].data(), kRecvBufSize};
            recvHdrs[i].msg_hdr.msg_name = &recvNames[i];
            recvHdrs[i].msg_hdr.msg_iov = &recvIovs[i];
            recvHdrs[i].msg_hdr.msg_iovlen = 1;
        }
    }
    bfdBatch(const bfdBatch&) = delete;
    bfdBatch& operator=(const bfdBatch&) = delete;

    std::array<std::array<uint8_t, kRecvBufSize>, kRecvBatch> recvBufs{};
    std::array<sockaddr_in, kRecvBatch> recvNames{};
    std::array<iovec, kRecvBatch> recvIovs{};
    std::array<mmsghdr, kRecvBatch> recvHdrs{};
    // The sessions the packets of a batch are for (null: none).
    std::array<bfdPeerSession*, kRecvBatch> recvTargets{};

    // The sessions due on one tick, their packets (built with their current state) and the
    // headers of those.
    std::vector<std::shared_ptr<bfdPeerSession>> due;
    std::vector<ControlBytes> sendPackets;
    std::vector<mmsghdr> sendHdrs;
    std::vector<iovec> sendIovs;
};

}  // namespace vantra::bfd

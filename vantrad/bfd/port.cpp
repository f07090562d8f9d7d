/*
 * Turns an overlay IP into the BFD socket address, the lookup key of received datagrams, and a
 * printable host:port.
 */
#include "port.h"

#include <cstring>

namespace vantra::bfd {

uint32_t addrKey(const net::IP& ip) {
    uint32_t a;
    // Copies the first four address bytes unchanged, so the key stays in network byte order.
    std::memcpy(&a, ip.bytes.data(), sizeof a);
    return a;
}

sockaddr_in sockAddr(const net::IP& ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = addrKey(ip);
    return sa;
}

std::string hostPort(const net::IP& ip) {
    std::string host = ip.String();
    if (ip.family == AF_INET6) host = "[" + host + "]";
    return host + ":" + std::to_string(kPort);
}

}  // namespace vantra::bfd

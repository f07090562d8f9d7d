// The UDP endpoint of BFD inside the tunnels: port 3790 on both ends.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "net/ip.h"

namespace vantra::bfd {

constexpr uint16_t kPort = 3790;

// An IPv4 address with port 3790.
sockaddr_in sockAddr(const net::IP& ip);
// The address in network byte order, as received datagrams carry it.
uint32_t addrKey(const net::IP& ip);
// "10.9.0.1:3790"
std::string hostPort(const net::IP& ip);

}  // namespace vantra::bfd

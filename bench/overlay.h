// One overlay interface with many peers, as the daemon's record and as the files a person would
// hand to wg setconf and ip -batch to build the same kernel state.
#pragma once

#include <string>

#include "specs/network_spec.h"

namespace vantra::bench {

struct Overlay {
    specs::InterfaceSpec spec;
    std::string wgConf;   // wg setconf
    std::string ipBatch;  // ip -batch: link up, address, one route per allowed IP
    int routes = 0;
};

// Address 10.99.0.1/16, metric 20, listen port 51820. Peer i: a preshared key, an endpoint in
// 192.0.2.0/24, keepalive 25 s, allowed IPs its overlay host 10.99.x.y/32 and a LAN /24 in
// 10.128.0.0/9. Keys come from seed, so every run builds the same interface.
Overlay MakeOverlay(const std::string& name, int peers, unsigned seed);

}  // namespace vantra::bench

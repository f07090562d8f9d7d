// What the no-write check costs a pass: building the WireGuard record of 1000 peers against a
// device snapshot, alone (reference) and followed by the comparison that leaves out what the
// device already has.
#include <benchmark/benchmark.h>

#include "overlay/wireguard.h"
#include "overlay.h"

namespace vantra::bench {
namespace {

constexpr uint32_t kMark = 0x1cb;

// The device as the record leaves it.
net::WGDevice deviceOf(const net::WGConfig& cfg) {
    net::WGDevice dev;
    dev.private_key = *cfg.private_key;
    dev.listen_port = cfg.listen_port.value_or(0);
    dev.fwmark = cfg.fwmark.value_or(0);
    for (const net::WGPeerConfig& p : cfg.peers) {
        net::WGPeer& d = dev.peers.emplace_back();
        d.public_key = p.public_key;
        d.preshared_key = p.preshared_key.value_or(net::WGKey{});
        d.endpoint = p.endpoint;
        d.keepalive = p.keepalive.value_or(0);
        d.allowed_ips = p.allowed_ips;
    }
    return dev;
}

struct Matching {
    specs::InterfaceSpec spec;
    net::WGDevice device;
    Matching() : spec(MakeOverlay("wgb0", 1000, 42).spec) {
        auto cfg = overlay::buildWGConfig(spec, nullptr, kMark);
        if (!cfg) std::abort();
        device = deviceOf(*cfg);
    }
};

void BM_BuildRecord(benchmark::State& state) {
    Matching m;
    for (auto _ : state) {
        auto cfg = overlay::buildWGConfig(m.spec, &m.device, kMark);
        benchmark::DoNotOptimize(cfg);
    }
}

void BM_BuildRecordAndDropUnchanged(benchmark::State& state) {
    Matching m;
    for (auto _ : state) {
        auto cfg = overlay::buildWGConfig(m.spec, &m.device, kMark);
        if (!cfg || overlay::dropUnchanged(*cfg, m.device))
            state.SkipWithError("the device should match");
        benchmark::DoNotOptimize(cfg);
    }
}

BENCHMARK(BM_BuildRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRecordAndDropUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantra::bench

BENCHMARK_MAIN();

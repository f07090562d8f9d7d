/*
 * Builds a KernelInterface from three reads in turn: the link by name, the main-table routes on
 * its index and the WireGuard device. A missing link ends the read with Exists false; a failed
 * route list still lets the device be read; only the first failure is kept in Error.
 */
#include "kernel.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <memory>

#include "net/link.h"
#include "net/route.h"
#include "net/wgctl.h"
#include "orso/format.h"

namespace vantra::ctl {

namespace {

void noteError(KernelInterface& k, const orso::Error& err) {
    if (k.Error.empty()) k.Error = err.message();
}

}  // namespace

KernelInterface readKernel(const std::string& ifName) {
    KernelInterface k;
    auto link = net::LinkByName(ifName);
    if (!link) {
        if (!link.error().is_errno(ENODEV)) noteError(k, orso::errorf("link: %w", link.error()));
        return k;
    }
    k.Exists = true;
    k.Up = (link->flags & IFF_UP) != 0;

    auto listed = net::RouteList(RT_TABLE_MAIN, link->index);
    if (!listed) noteError(k, orso::errorf("routes: %w", listed.error()));
    const std::vector<net::Route> routes = listed ? *std::move(listed) : std::vector<net::Route>{};
    for (const auto& r : routes) {
        auto dst = r.dst ? orso::Result<net::Prefix>(*r.dst)
                         : net::ParseCIDR(r.family == AF_INET6 ? "::/0" : "0.0.0.0/0");
        if (!dst) {
            noteError(k, dst.error());
            continue;
        }
        // Stored masked, as statusDocument masks each allowed CIDR before looking it up here.
        k.Routes.push_back(dst->Masked());
    }

    auto wg = net::OpenWGClient();
    if (!wg) {
        noteError(k, orso::errorf("wireguard: %w", wg.error()));
        return k;
    }
    auto found = (*wg)->GetDevice(ifName);
    if (!found) {
        if (!found.error().is_errno(ENODEV)) {
            noteError(k, orso::errorf("wireguard: %w", found.error()));
        }
        return k;
    }
    net::WGDevice device = *std::move(found);
    // Nothing here shows it; it must not linger in memory that is printed or dumped.
    device.private_key.fill(0);
    k.Device = std::move(device);
    return k;
}

}  // namespace vantra::ctl

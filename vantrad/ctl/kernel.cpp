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
    net::Link link;
    if (auto err = net::LinkByName(ifName, link)) {
        if (!err.is_errno(ENODEV)) noteError(k, orso::errorf("link: %w", err));
        return k;
    }
    k.Exists = true;
    k.Up = (link.flags & IFF_UP) != 0;

    std::vector<net::Route> routes;
    if (auto err = net::RouteList(RT_TABLE_MAIN, link.index, routes)) {
        noteError(k, orso::errorf("routes: %w", err));
    }
    for (const auto& r : routes) {
        net::Prefix dst;
        if (r.dst) {
            dst = *r.dst;
        } else if (auto err = net::ParseCIDR(r.family == AF_INET6 ? "::/0" : "0.0.0.0/0", dst)) {
            noteError(k, err);
            continue;
        }
        k.Routes.push_back(dst.Masked());
    }

    auto wg = net::OpenWGClient();
    if (!wg) {
        noteError(k, orso::errorf("wireguard: %w", wg.error()));
        return k;
    }
    net::WGDevice device;
    if (auto err = (*wg)->GetDevice(ifName, device)) {
        if (!err.is_errno(ENODEV)) noteError(k, orso::errorf("wireguard: %w", err));
        return k;
    }
    // Nothing here shows it; it must not linger in memory that is printed or dumped.
    device.private_key.fill(0);
    k.Device = std::move(device);
    return k;
}

}  // namespace vantra::ctl

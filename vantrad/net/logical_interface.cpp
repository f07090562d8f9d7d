/*
 * Finds the kernel device behind a named logical interface. It calls that interface's status
 * method over the ubus bridge and takes device, or failing that l3_device, from the JSON reply.
 */
#include "net/logical_interface.h"

#include <chrono>

#include "orso/format.h"
#include "runtime/context.h"

namespace vantra::net {

namespace {

struct InterfaceStatus {
    std::string device, l3_device;
};

orso::Result<InterfaceStatus> decodeStatus(std::string_view text) {
    // Malformed text yields a discarded document instead of an exception, and that is checked
    // next.
    const ubus_bridge::Json doc = ubus_bridge::Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return orso::Error("ubus status: not an object");
    InterfaceStatus out;
    for (auto [key, field] : {std::pair{"device", &out.device}, {"l3_device", &out.l3_device}}) {
        auto it = doc.find(key);
        // A missing or null field leaves that output empty instead of failing.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return orso::errorf("ubus status: %q is not a text", key);
        *field = it->get<std::string>();
    }
    return out;
}

}  // namespace

orso::Result<std::string> resolveSourceIFDevice(const ubus_bridge::Caller& bus,
                                                const std::string& name) {
    if (name.empty()) return orso::Error("source_if empty");
    // The call is bounded to three seconds. cancel runs right after the call returns, before the
    // result is looked at.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3));
    InterfaceStatus status;
    auto [resp, err] =
        bus.Call(ctx, orso::format("network.interface.%s", name), "status", ubus_bridge::Json::object(),
                 ubus_bridge::decodeInto(status, decodeStatus));
    cancel();
    if (err) return err;
    // device wins; l3_device is used only when device is missing, null or empty.
    if (!status.device.empty()) return status.device;
    if (!status.l3_device.empty()) return status.l3_device;
    return orso::Error("ubus status missing device");
}

}  // namespace vantra::net

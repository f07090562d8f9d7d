// What may be stored in the "desired" and "runtime" sections. A network is refused when the kernel
// could never take it (a key that is not 32 bytes, a device name Linux does not allow, a negative
// metric); whether it can be applied now (the source interface exists, a host name resolves) is
// for the reconciler to find out. Each returns the first failure it finds; maps are visited in key
// order, so the message is the same for the same record. Key texts never appear in a message.
#pragma once

#include <string_view>

#include "orso/error.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::store {

// Every interface of Networks.Interfaces must pass validateInterfaceSpec.
orso::Error ValidateDesired(const DesiredState& d);
// SioURL must be empty or a URL that parses ("invalid sio_url").
orso::Error ValidateRuntime(const RuntimeConfig& c);

// The steps of ValidateDesired, in the order they run for one interface.
orso::Error validateInterfaceSpec(const std::string& key, const specs::InterfaceSpec& spec);
orso::Error validateInterfaceName(const std::string& key, const specs::InterfaceSpec& spec);
orso::Error validateListenPort(const specs::InterfaceSpec& spec);
orso::Error validatePrivateKey(const specs::InterfaceSpec& spec);
orso::Error validateAddresses(const specs::InterfaceSpec& spec);
orso::Error validateMetric(const specs::InterfaceSpec& spec);
orso::Error validatePeers(const specs::InterfaceSpec& spec);

// True for an IPv4 dotted quad or an IPv6 address, "/", and a decimal prefix length of at most
// 32 respectively 128. Host bits may be set.
bool isAddrWithPrefix(std::string_view s);

// Why text is not a WireGuard key, 32 bytes in standard base64 with padding; none when it is. The
// message does not quote the text.
orso::Error checkKey(std::string_view text);

// True for HOST:PORT with a port of 1 to 65535 and a host that is not empty, in brackets when it
// holds colons (IPv6). The host is not resolved.
bool isEndpoint(std::string_view s);

}  // namespace vantra::store

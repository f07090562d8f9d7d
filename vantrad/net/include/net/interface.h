// The link and address steps of an overlay interface, each idempotent so that an apply can be
// repeated and may race another apply of the same interface.
#pragma once

#include <string>
#include <vector>

#include "orso/error.h"

namespace vantra::net {

// Creates the WireGuard link unless a link of that name (of any kind) exists; losing a race to
// a concurrent creator is no error.
orso::Error ensureWGLink(const std::string& name);
// Sets the link administratively up.
orso::Error linkUp(const std::string& name);
// Deletes the link (ending a userspace implementation run for it); a missing link is no error.
orso::Error deleteLink(const std::string& name);
// Adds each address (as written, with its prefix) that the link does not have yet, in order;
// addresses on the link that the list does not name stay.
orso::Error assignAddrs(const std::string& name, const std::vector<std::string>& addresses);

}  // namespace vantra::net

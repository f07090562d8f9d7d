// Transport providers: each says whether it can serve the current runtime settings and builds a
// transport from them. The manager asks every registered provider on each rebuild.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orso/result.h"
#include "store/records.h"
#include "transport/transport.h"

namespace vantra::transport::manager {

class Provider {
  public:
    virtual ~Provider() = default;

    // True when a transport can be built from cfg.
    virtual bool Available(const store::RuntimeConfig& cfg) const = 0;
    // A new transport, not started yet, or why none could be built.
    virtual orso::Result<std::shared_ptr<Transport>> Build(
        const store::RuntimeConfig& cfg) const = 0;
    // For logs.
    virtual std::string Name() const = 0;
};

// Appends p to the process-wide list. Providers register while the program initialises.
void RegisterProvider(std::shared_ptr<const Provider> p);

// A copy of the list, in registration order.
std::vector<std::shared_ptr<const Provider>> listProviders();

}  // namespace vantra::transport::manager

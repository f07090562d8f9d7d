// Signals as channel values, like Go's signal.Notify.
//
//     Chan<int> sigs(1);
//     if (auto err = NotifySignals(sigs, {SIGTERM, SIGINT})) ...
//     Select(sigs);   // the first SIGTERM or SIGINT
//
// Nothing is installed before the call. From then on each listed signal is sent into the channel
// without blocking: one that arrives while the channel is full is dropped, so a second SIGTERM
// during shutdown is absorbed instead of ending the process.
#pragma once

#include <initializer_list>

#include "orso/error.h"
#include "runtime/chan.h"

namespace vantra::runtime {

// Delivers the signals into ch from now on; the error says what could not be set up.
orso::Error NotifySignals(const Chan<int>& ch, std::initializer_list<int> signals);

}  // namespace vantra::runtime

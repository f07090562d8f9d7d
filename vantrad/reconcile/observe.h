// The observed section: one health record per overlay interface, written after each apply and
// each health check.
#pragma once

#include <string>
#include <string_view>

#include "orso/error.h"
#include "reconcile/dataplane.h"
#include "specs/network_spec.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// Records the interface's health: linkUp (also as WGHealthy) and firewallOK as given, the
// policy rule, the table's default route and the routes of all the interface's peers as
// measured now.
orso::Error updateObserved(const store::Handle<store::ObservedState>& observed,
                           const std::string& key, const store::PolicyPlan& plan,
                           const specs::InterfaceSpec& spec, bool linkUp, bool firewallOK,
                           const std::string& lastError, const DataPlane& dp);
orso::Error clearObserved(const store::Handle<store::ObservedState>& observed,
                          const std::string& key);

// The store refuses a record only when it fails validation, which the records written here never
// should: a refusal is logged and the pass goes on, the next pass writes the record again.
void logRecordNotWritten(std::string_view section, const std::string& key, const orso::Error& err);

}  // namespace vantra::reconcile

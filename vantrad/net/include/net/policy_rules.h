// The IPv4 rule that sends packets carrying an interface's firewall mark to its table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "net/rule.h"
#include "orso/error.h"

namespace vantra::net {

// Idempotent: an identical rule is left untouched, a rule of the same mark and mask (or none)
// with another table or priority is replaced; a concurrently added identical rule counts as done.
orso::Error ensureFwMarkRule(uint32_t mark, uint32_t table, uint32_t priority, uint32_t mask);
// Best effort; a missing rule is fine.
void removeFwMarkRule(uint32_t mark, uint32_t table, uint32_t priority, uint32_t mask);

// The first rule, in list order, of this mark whose mask is absent or equal.
std::optional<Rule> findFwMarkRule(const std::vector<Rule>& rules, uint32_t mark, uint32_t mask);
Rule newFwMarkRule(uint32_t mark, uint32_t table, uint32_t priority, uint32_t mask);

}  // namespace vantra::net

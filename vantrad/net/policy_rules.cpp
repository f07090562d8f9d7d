#include "net/policy_rules.h"

#include <cerrno>

#include "orso/format.h"

namespace vantra::net {

std::optional<Rule> findFwMarkRule(const std::vector<Rule>& rules, uint32_t mark, uint32_t mask) {
    for (const Rule& r : rules)
        if (r.mark == mark && (!r.mask || *r.mask == mask)) return r;
    return std::nullopt;
}

Rule newFwMarkRule(uint32_t mark, uint32_t table, uint32_t priority, uint32_t mask) {
    return Rule{.family = AF_INET,
                .priority = priority,
                .mark = mark,
                .mask = mask,
                .table = table,
                .action = FR_ACT_TO_TBL};
}

orso::Error ensureFwMarkRule(uint32_t mark, uint32_t table, uint32_t priority, uint32_t mask) {
    // Without a listing the add below still installs the rule; a duplicate reports EEXIST.
    if (auto rules = RuleList()) {
        if (auto found = findFwMarkRule(*rules, mark, mask)) {
            if (found->table == table && found->priority == priority) return {};
            static_cast<void>(RuleDel(*found));  // a rule deleted meanwhile is no obstacle to the add
        }
    }
    orso::Error err = RuleAdd(newFwMarkRule(mark, table, priority, mask));
    if (!err || err.is_errno(EEXIST)) return {};
    return orso::errorf("add rule mark=0x%x table=%d priority=%d: %w", mark, table, priority, err);
}

void removeFwMarkRule(uint32_t mark, uint32_t table, uint32_t priority, uint32_t mask) {
    static_cast<void>(RuleDel(newFwMarkRule(mark, table, priority, mask)));  // absent is the desired state
}

}  // namespace vantra::net

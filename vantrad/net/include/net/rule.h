// Routing-policy rules: list (all families), add, delete.
#pragma once

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "orso/result.h"

namespace vantra::net {

struct Rule {
    int family = AF_INET;
    std::optional<uint32_t> priority;
    std::optional<uint32_t> mark;
    std::optional<uint32_t> mask;
    uint32_t table = 0;
    uint8_t action = FR_ACT_TO_TBL;
};

// A rule message (RTM_NEWRULE, RTM_DELRULE) of the kernel's.
[[nodiscard]] Rule ParseRule(const nlmsghdr* msg);
orso::Result<std::vector<Rule>> RuleList();
// Adds exclusively: an identical rule fails with EEXIST.
orso::Error RuleAdd(const Rule& rule);
// Deletes the first rule that matches every attribute set; none fails with ENOENT.
orso::Error RuleDel(const Rule& rule);

}  // namespace vantra::net

/*
 * Converts between Rule values and rtnetlink policy-rule messages, the same way as for routes.
 * putRule encodes a rule for RuleAdd and RuleDel, ParseRule decodes dumped rules, and RuleList
 * collects the rules of all families.
 */
#include "net/rule.h"

#include <linux/rtnetlink.h>

#include "netlink.h"

namespace vantra::net {

namespace {

void putRule(Message& msg, const Rule& r) {
    auto* frh = msg.Extra<fib_rule_hdr>();
    frh->family = static_cast<uint8_t>(r.family);
    frh->action = r.action;
    // As with routes, a table of 256 or more goes only in FRA_TABLE, with RT_TABLE_UNSPEC in the
    // header byte.
    frh->table = static_cast<uint8_t>(r.table < 256 ? r.table : uint32_t{RT_TABLE_UNSPEC});
    // Unlike putRoute, table 0 sends no FRA_TABLE attribute.
    if (r.table) mnl_attr_put_u32(msg.hdr(), FRA_TABLE, r.table);
    if (r.priority) mnl_attr_put_u32(msg.hdr(), FRA_PRIORITY, *r.priority);
    if (r.mark) mnl_attr_put_u32(msg.hdr(), FRA_FWMARK, *r.mark);
    if (r.mask) mnl_attr_put_u32(msg.hdr(), FRA_FWMASK, *r.mask);
}

}  // namespace

Rule ParseRule(const nlmsghdr* m) {
    auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(m));
    auto attrs = ParseAttrs(m, sizeof(fib_rule_hdr), FRA_MAX);
    Rule r;
    r.family = frh->family;
    r.action = frh->action;
    r.table = AttrGet<uint32_t>(attrs[FRA_TABLE]).value_or(frh->table);
    // These stay empty when the attribute is absent, so a caller can tell a rule with no mark or
    // mask from one with 0.
    r.priority = AttrGet<uint32_t>(attrs[FRA_PRIORITY]);
    r.mark = AttrGet<uint32_t>(attrs[FRA_FWMARK]);
    r.mask = AttrGet<uint32_t>(attrs[FRA_FWMASK]);
    return r;
}

orso::Result<std::vector<Rule>> RuleList() {
    Message msg(RTM_GETRULE, NLM_F_DUMP);
    msg.Extra<fib_rule_hdr>()->family = AF_UNSPEC;
    std::vector<Rule> rules;
    orso::Error err = RouteRequest(msg.hdr(), [&](const nlmsghdr* m) {
        if (m->nlmsg_type == RTM_NEWRULE) rules.push_back(ParseRule(m));
    });
    if (err) return err;
    return rules;
}

orso::Error RuleAdd(const Rule& rule) {
    // NLM_F_EXCL makes a duplicate fail with EEXIST rather than replace the existing rule.
    Message msg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    putRule(msg, rule);
    return RouteRequest(msg.hdr());
}

orso::Error RuleDel(const Rule& rule) {
    Message msg(RTM_DELRULE, 0);
    putRule(msg, rule);
    return RouteRequest(msg.hdr());
}

}  // namespace vantra::net

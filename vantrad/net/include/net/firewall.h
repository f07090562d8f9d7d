// The iptables command (IPv4), run directly with an argument vector, waiting for the xtables
// lock (-w) instead of failing when another program holds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orso/result.h"

namespace vantra::net {

class Iptables {
  public:
    // Checks that the command can be run at all ("iptables --version").
    static orso::Result<Iptables> New();

    // -C: true for status 0 and false for 1; any other status (2: no such chain) or a command
    // that cannot run is an error "running [ARGS]: exit status N: OUTPUT".
    orso::Result<bool> Exists(std::string_view table, std::string_view chain,
                              const std::vector<std::string>& rule) const;
    // -A: at the end of the chain.
    orso::Error Append(std::string_view table, std::string_view chain,
                       const std::vector<std::string>& rule) const;
    // -D: one copy of the rule.
    orso::Error Delete(std::string_view table, std::string_view chain,
                       const std::vector<std::string>& rule) const;

  private:
    // Runs the command; status is its exit status when err is empty or names that status.
    orso::Error run(std::string_view table, std::string_view op, std::string_view chain,
                    const std::vector<std::string>& rule, int& status) const;
};

}  // namespace vantra::net

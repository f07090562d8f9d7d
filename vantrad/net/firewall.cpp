/*
 * Runs the iptables binary with an argument vector and turns its outcome into errors. Each rule
 * operation builds "iptables -w -t TABLE OP CHAIN RULE..." in run and hands it to runCommand.
 * runCommand makes a spawn failure, a signal or a nonzero exit into an error, and passes the exit
 * status back through an out-parameter so that Exists can tell status 1 apart from other failures.
 * New only checks that "--version" runs.
 */
#include "net/firewall.h"

#include "orso/format.h"
#include "orso/process.h"

namespace vantra::net {

namespace {

constexpr char kCommand[] = "iptables";

// Runs argv; a failure other than a clean exit with 0 is an error naming the command line, its
// status and what it printed.
orso::Error runCommand(const std::vector<std::string>& argv, int& status) {
    std::string output;
    orso::RunResult r = orso::run_program(argv, output);
    if (r.spawn_error != 0)
        return orso::errorf("exec: %q: %w", argv[0], orso::Error::from_errno(r.spawn_error));
    // Trailing white space, such as the final newline, is trimmed so that the output ends the
    // error text.
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back())))
        output.pop_back();
    if (!r.exited) return orso::errorf("running %v: signal %d: %s", argv, r.status, output);
    status = r.status;
    if (status == 0) return {};
    return orso::errorf("running %v: exit status %d: %s", argv, status, output);
}

}  // namespace

orso::Result<Iptables> Iptables::New() {
    int status = 0;
    if (orso::Error err = runCommand({kCommand, "--version"}, status)) return err;
    return Iptables();
}

orso::Error Iptables::run(std::string_view table, std::string_view op, std::string_view chain,
                          const std::vector<std::string>& rule, int& status) const {
    std::vector<std::string> argv{
        kCommand, "-w", "-t", std::string(table), std::string(op), std::string(chain)};
    argv.insert(argv.end(), rule.begin(), rule.end());
    // -1 stays when no exit status was reached (spawn failure or signal), so it can never match
    // the 1 that Exists tests for.
    status = -1;
    return runCommand(argv, status);
}

orso::Result<bool> Iptables::Exists(std::string_view table, std::string_view chain,
                                    const std::vector<std::string>& rule) const {
    int status = 0;
    orso::Error err = run(table, "-C", chain, rule, status);
    // Checked before err because runCommand also reports exit 1 as an error; any other status, or
    // -1, passes the error on.
    if (status == 1) return false;
    if (err) return err;
    return true;
}

orso::Error Iptables::Append(std::string_view table, std::string_view chain,
                             const std::vector<std::string>& rule) const {
    int status = 0;
    return run(table, "-A", chain, rule, status);
}

orso::Error Iptables::Delete(std::string_view table, std::string_view chain,
                             const std::vector<std::string>& rule) const {
    int status = 0;
    return run(table, "-D", chain, rule, status);
}

}  // namespace vantra::net

// What every whole-process benchmark here shares: private namespaces, running tools, timing,
// and the one JSON line per figure that bench/run turns into its table.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vantra::bench {

using Clock = std::chrono::steady_clock;

// A fresh network namespace (lo up) and a private mount namespace with its own /run, so that
// links, iptables rules and wireguard-go's control sockets never reach the host.
void EnterPrivateNamespaces();
// Runs a program directly; ends the benchmark when it does not exit with 0.
void MustRun(const std::vector<std::string>& argv);
// The program's standard output; ends the benchmark when it does not exit with 0.
std::string Output(const std::vector<std::string>& argv);
// Ends the benchmark with the message on standard error.
[[noreturn]] void Fail(const std::string& message);

double Millis(Clock::duration d);
double Median(std::vector<double> values);

// One figure: ours against a reference measured in the same run, with its goal.
struct Figure {
    std::string name;
    double ours = 0;
    double reference = 0;
    std::string unit;
    std::string goal;
    bool met = false;
    std::string note;
};
// Writes the figure as one JSON line on standard output.
void Print(const Figure& f);

}  // namespace vantra::bench

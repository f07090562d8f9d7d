/*
 * Implements the shared helpers declared in env.h. Fail, and every helper that calls it, ends the
 * whole process with status 1. EnterPrivateNamespaces has to run before any tool that creates
 * links, rules or sockets. Output and MustRun both go through orso::run_program and differ only in
 * whether the output is returned. Print writes one flushed JSON line per figure.
 */
#include "env.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>
#include "orso/process.h"

namespace vantra::bench {

void Fail(const std::string& message) {
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    std::exit(1);
}

void EnterPrivateNamespaces() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        Fail(std::string("unshare: ") + std::strerror(errno));
    // Mounts made here must not reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail(std::string("private /: ") + std::strerror(errno));
    // A fresh tmpfs hides the host's /run inside this mount namespace, so /run/wireguard has to be
    // created again.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        Fail(std::string("tmpfs /run: ") + std::strerror(errno));
    if (mkdir("/run/wireguard", 0700) != 0)
        Fail(std::string("/run/wireguard: ") + std::strerror(errno));
    // A new network namespace starts with lo down.
    MustRun({"ip", "link", "set", "lo", "up"});
}

std::string Output(const std::vector<std::string>& argv) {
    std::string output;
    orso::RunResult r = orso::run_program(argv, output);
    if (!r.ok()) {
        std::string command;
        // Each argument is followed by a space, so the message reads "ip link del wgb0 failed: "
        // and then the program's output.
        for (const auto& a : argv) command += a + " ";
        Fail(command + "failed: " + output);
    }
    return output;
}

void MustRun(const std::vector<std::string>& argv) {
    Output(argv);
}

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The vector is taken by value, so sorting leaves the caller's samples in place. Empty gives 0. An
// even count averages the two middle values: {3,1,4,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void Print(const Figure& f) {
    // ordered_json keeps the keys in the order written here.
    nlohmann::ordered_json j = {{"figure", f.name}, {"ours", f.ours}, {"reference", f.reference},
                                {"unit", f.unit},   {"goal", f.goal}, {"met", f.met},
                                {"note", f.note}};
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

}  // namespace vantra::bench

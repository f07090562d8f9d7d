/*
 * Runs the vantractl command line. run sorts the arguments into options and command words. Each
 * command asks the daemon over its RPC socket through ask, then prints the result as indented
 * JSON, or as rendered text for status. ask returns nothing on success and an exit status on
 * failure, so every caller writes if (auto code = ask(...)) return *code. status joins the
 * health.get and state.get answers with kernel readings into one document.
 */
#include "ctl/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "kernel.h"
#include "render.h"
#include "status.h"
#include "handlers/secrets.h"
#include "main/version.h"
#include "orso/format.h"

namespace vantra::ctl {

namespace {

constexpr const char* usage =
    "Usage: vantractl [--help | --version] COMMAND\n"
    "\n"
    "Shows what the overlay daemon vantrad holds, asking it over its local RPC socket\n"
    "(/var/run/vantra.sock, or VANTRA_SOCK when set; root only) and the kernel.\n"
    "\n"
    "Commands:\n"
    "  status [IFACE] [--json]  per overlay interface: link, listen port, fwmark, policy\n"
    "                           routing, health, and per peer endpoint, handshake, transfer,\n"
    "                           BFD and the routes of its allowed IPs\n"
    "  runtime                  the runtime settings and their generation\n"
    "  reload                   asks the daemon to read its UCI settings again\n"
    "  desired                  the network the controller wants (keys hidden)\n"
    "  running                  the network last applied (keys hidden)\n"
    "\n"
    "Exit status: 0 done; 1 the daemon answered an error, the interface is not the\n"
    "daemon's, or the command line is wrong; 2 the daemon could not be reached.\n";

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void fail(std::string_view message) {
    // %.*s is used because a string_view need not be null-terminated.
    std::fprintf(stderr, "vantractl: %.*s\n", static_cast<int>(message.size()), message.data());
}

// Asks the daemon; on failure prints why and gives the exit status.
std::optional<int> ask(std::string_view method, rpc::Json& result) {
    // There are two kinds of failure: no answer at all gives ExitUnreachable, and an answer that
    // carries an error gives ExitFailed.
    auto answered = call(rpc::socketPath(), method);
    if (!answered) {
        fail(orso::format("cannot reach vantrad: %v", answered.error()));
        return ExitUnreachable;
    }
    Reply& reply = *answered;
    if (reply.Error) {
        fail(orso::format("vantrad answered %s: %s: %s", method, reply.Error->Code,
                          reply.Error->Message));
        return ExitFailed;
    }
    // result is written only on success and is left unchanged on either failure.
    result = std::move(reply.Result);
    return std::nullopt;
}

int printJSON(const rpc::Json& j) {
    print(j.dump(2) + "\n");
    return ExitOK;
}

int status(std::optional<std::string> only, bool json) {
    rpc::Json health, state;
    // state.get is asked only after health.get succeeds; the first failure decides the exit
    // status.
    if (auto code = ask("health.get", health)) return *code;
    if (auto code = ask("state.get", state)) return *code;
    std::vector<std::string> names = interfaceNames(health, state);
    if (only) {
        // An interface that is in neither answer fails with ExitFailed before any document is
        // built.
        if (std::find(names.begin(), names.end(), *only) == names.end()) {
            fail(orso::format("no interface %q in vantrad's state", *only));
            return ExitFailed;
        }
        names = {*only};
    }
    // The current time is taken once, in UTC, for the whole document.
    rpc::Json doc = statusDocument(names, health, state, readKernel, orso::Time::now().utc());
    if (json) return printJSON(doc);
    // renderStatus gets true only when stdout is a terminal, so piped output gets the other form.
    print(renderStatus(doc, ::isatty(STDOUT_FILENO) == 1));
    return ExitOK;
}

// "desired" or "running" of state.get, keys hidden.
int network(const char* which) {
    rpc::Json state;
    if (auto code = ask("state.get", state)) return *code;
    // Keys are masked before printing, so desired and running never print them in the clear.
    return printJSON(handlers::maskSecretMembers(state[which]));
}

int usageError(std::string_view message) {
    fail(message);
    std::fputs(usage, stderr);
    return ExitFailed;
}

}  // namespace

int run(std::span<const char* const> args) {
    std::vector<std::string_view> words;
    bool json = false;
    // Options may appear anywhere, and the first one that ends the run wins. For example, "--help
    // -x" prints help, while "-x --help" is a usage error.
    for (std::string_view a : args) {
        if (a == "--help" || a == "-h") {
            print(usage);
            return ExitOK;
        }
        if (a == "--version") {
            print(orso::format("vantractl %s\n", main::Version));
            return ExitOK;
        }
        if (a == "--json") {
            json = true;
        } else if (a.starts_with("-")) {
            return usageError(orso::format("unknown option %q", a));
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) return usageError("no command");
    std::string_view command = words[0];
    // This check comes before dispatch, so "--json runtime" fails even though runtime exists.
    if (json && command != "status") return usageError("--json goes with status only");
    // status takes at most one word after it. "status a b" falls through to the too-many-arguments
    // error below.
    if (command == "status" && words.size() <= 2) {
        return status(words.size() == 2 ? std::optional<std::string>(words[1]) : std::nullopt,
                      json);
    }
    if (words.size() > 1) return usageError(orso::format("too many arguments for %s", command));
    if (command == "runtime") {
        rpc::Json result;
        if (auto code = ask("runtime.get", result)) return *code;
        return printJSON(result);
    }
    if (command == "reload") {
        rpc::Json result;
        // The reply's content is not used; only success or failure matters.
        if (auto code = ask("runtime.updated", result)) return *code;
        print("vantrad reads its UCI settings again\n");
        return ExitOK;
    }
    if (command == "desired" || command == "running") {
        // String literals are passed because network needs a null-terminated name, and command is
        // a string_view.
        return network(command == "desired" ? "desired" : "running");
    }
    return usageError(orso::format("unknown command %q", command));
}

}  // namespace vantra::ctl

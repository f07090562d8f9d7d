// What a remote access "set" may turn into ssh arguments, and the command line it becomes.
#include <gtest/gtest.h>

#include "commands/tunnel_request.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// The generic refusal, used by every case that is not about localport or remoteport.
constexpr const char* kRequiredFields = "Missing or invalid required fields.\n";

Json valid_request() {
    // Every field is set and valid, with localport a number and remoteport a string, so both forms
    // are shown to be read. sshport is left out, and the valid-request test shows it then defaults
    // to 22.
    return Json{{"action", "set"},
                {"request_id", "r1"},
                {"ipaddr", "127.0.0.1"},
                {"localport", 80},
                {"remoteport", "9000"},
                {"remoteuser", "relay"},
                {"remoteaddr", "relay.example"},
                {"cert", "a2V5"}};
}

TEST(TunnelRequestTest, ArgumentChecks) {
    // A null refusal means the request is accepted and nothing is logged at INFO or above.
    struct Case {
        const char* field;
        Json value;
        const char* refusal;  // null: accepted
    };
    // A discarded value cannot come from a parsed message, so the loop below uses it as the marker
    // for erasing the field.
    const Json absent = Json::value_t::discarded;
    // Ports must lie in 1 to 65535, and port strings must be digits only, so "8x", "" and "22 "
    // are refused. Names and addresses that start with "-" or contain whitespace are refused,
    // since ssh would read a leading "-" as an option. An inner "-", as in "re-lay", is accepted.
    const Case cases[] = {
        {"localport", "8080", nullptr},
        {"localport", 65535, nullptr},
        {"localport", 1, nullptr},
        {"localport", 0, "Missing or invalid localport.\n"},
        {"localport", 65536, "Missing or invalid localport.\n"},
        {"localport", "8x", "Missing or invalid localport.\n"},
        {"localport", "", "Missing or invalid localport.\n"},
        {"localport", -1, "Missing or invalid localport.\n"},
        // Would wrap to 22 if read as 32 bits.
        {"localport", 4294967318LL, "Missing or invalid localport.\n"},
        {"localport", "4294967318", "Missing or invalid localport.\n"},
        {"localport", absent, "Missing or invalid localport.\n"},
        {"remoteport", "65536", "Missing or invalid remoteport.\n"},
        {"remoteport", 0, "Missing or invalid remoteport.\n"},
        {"remoteport", absent, "Missing or invalid remoteport.\n"},
        {"sshport", "2222", nullptr},
        {"sshport", 0, kRequiredFields},
        {"sshport", "22 ", kRequiredFields},
        {"remoteuser", "-oProxyCommand=x", kRequiredFields},
        {"remoteaddr", "-oProxyCommand=x", kRequiredFields},
        {"ipaddr", "-oProxyCommand=x", kRequiredFields},
        {"remoteuser", "relay user", kRequiredFields},
        {"remoteaddr", "relay\n-oProxyCommand=x", kRequiredFields},
        {"ipaddr", "127.0.0.1\t", kRequiredFields},
        {"remoteuser", "re-lay", nullptr},
        {"remoteaddr", 5, kRequiredFields},
        {"cert", absent, kRequiredFields},
        {"ipaddr", absent, kRequiredFields},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
        Json message = valid_request();
        if (c.value.is_discarded()) {
            message.erase(c.field);
        } else {
            message[c.field] = c.value;
        }
        // Cleared per case so that only this call's lines are compared.
        LogCapture::instance().clear();
        std::optional<TunnelRequest> request = tunnel_request(message);
        EXPECT_EQ(request.has_value(), c.refusal == nullptr);
        std::vector<LogLine> expected;
        // Each refusal is exactly one line, logged at FATAL.
        if (c.refusal) expected.push_back({ORSOLOG_FATAL, c.refusal});
        EXPECT_EQ(LogCapture::instance().lines_from(ORSOLOG_INFO), expected);
    }
}

TEST(TunnelRequestTest, ArgumentListOfAValidRequest) {
    std::optional<TunnelRequest> request = tunnel_request(valid_request());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->sshport, 22);
    EXPECT_EQ(tunnel_arguments(*request, "/etc/mqtt/keys/r1", "/etc/mqtt/known_hosts"),
              (std::vector<std::string>{"ssh",
                                        "-i",
                                        "/etc/mqtt/keys/r1",
                                        "-N",
                                        "-q",
                                        "-R",
                                        "9000:127.0.0.1:80",
                                        "-p",
                                        "22",
                                        "-o",
                                        "StrictHostKeyChecking=yes",
                                        "-o",
                                        "UserKnownHostsFile=/etc/mqtt/known_hosts",
                                        "-o",
                                        "GlobalKnownHostsFile=/dev/null",
                                        "-o",
                                        "BatchMode=yes",
                                        "-o",
                                        "ExitOnForwardFailure=yes",
                                        "relay@relay.example"}));

    Json on_2222 = valid_request();
    on_2222["sshport"] = 2222;
    request = tunnel_request(on_2222);
    ASSERT_TRUE(request);
    std::vector<std::string> argv = tunnel_arguments(*request, "k", "h");
    // Index 8 is the value right after "-p" at index 7 in the list above.
    EXPECT_EQ(argv[8], "2222");
}

TEST(TunnelRequestTest, KeyFileNamesStayInTheDirectory) {
    // Dots, slashes, spaces and each of the two bytes after "c" become "_", while letters, digits,
    // "-" and "_" stay. For example, "../../etc/shadow" gives six underscores, then "etc", then
    // "_", then "shadow", and ".." becomes "__", so no id can name the parent directory.
    const std::pair<const char*, const char*> cases[] = {
        {"tunnel-01_A", "/etc/mqtt/keys/tunnel-01_A"},
        {"../../etc/shadow", "/etc/mqtt/keys/______etc_shadow"},
        {"..", "/etc/mqtt/keys/__"},
        {"a b/c\xc3\xa9", "/etc/mqtt/keys/a_b_c__"},
    };
    for (const auto& [id, path] : cases)
        EXPECT_EQ(tunnel_key_path("/etc/mqtt/keys", id), path) << id;
}

}  // namespace
}  // namespace fleetd

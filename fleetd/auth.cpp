/*
 * Enrolls the device with the controller. It posts the MAC address and the base64 CSR as JSON to
 * the auth endpoint and retries every kRetrySeconds while the answer is 401. On a 200 answer
 * carrying kEnrolledCode, it stores the tenant id and each broker's address, client certificate
 * and CA under the MQTT directory. evaluate_enrollment_response decides on one answer and takes
 * the directory as a parameter, and enrollment_cycle passes kMqttDir. The tenant id is written
 * through set_tenant_id, under the lock that readers of it share.
 */
#include "auth.h"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "agent.h"
#include "clock.h"
#include "fields.h"
#include "file_utils.h"
#include "https.h"
#include "orso/base64.h"
#include "orsolog.h"
#include "paths.h"
#include "signals.h"

namespace fleetd {
namespace {

constexpr const char* kAuthPath = "/api/orchestrator/devices/auth";
constexpr long kHttpOk = 200;
constexpr long kHttpUnauthorised = 401;
// The controller's code for "enrolled".
constexpr uint32_t kEnrolledCode = 4002;
// Attempts count from 1, and the loop stops after attempt kMaxAttempts, so at most that many
// requests are sent.
constexpr int kMaxAttempts = 101;
constexpr double kRetrySeconds = 10;

// Decodes the base64 field called what and writes it to path; false when either fails.
bool write_decoded(const std::string& path, const std::string& text, const char* what) {
    std::vector<unsigned char> bytes;
    // A true result from base64_decode is taken as failure, and nothing is written.
    if (orso::base64_decode(text, bytes)) {
        std::fputs("Failed to decode base64\n", stderr);
        std::fprintf(stderr, "Failed to decode %s\n", what);
        return false;
    }
    return write_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One broker: its address becomes the broker host, and its address, client certificate and CA go
// to the directory named by its priority. A failed step ends the entry; what it wrote stays.
void store_probing_server(const Json& entry, const std::string& mqtt_dir) {
    const std::string* probe_ip = text_field(entry, "probeip");
    const std::string* crt = text_field(entry, "crt");
    const std::string* ca = text_field(entry, "ca");
    const std::optional<uint32_t> priority = unsigned_field(entry, "priority");
    // An entry missing any of the four fields is skipped before broker_host is touched.
    if (!probe_ip || !crt || !ca || !priority) {
        std::fputs("Missing data in probe info\n", stderr);
        return;
    }
    // Each complete entry overwrites broker_host, so the last complete entry in the array wins.
    agent().broker_host = probe_ip->substr(0, kTextMax);
    // The directory is named by the priority as a signed decimal number.
    const std::string dir = mqtt_dir + "/" + std::to_string(static_cast<int>(*priority));
    // Its result is not checked; a missing directory shows up as a failed write_file, which ends
    // the entry.
    ensure_directory(dir);
    if (!write_file(dir + "/probeip", *probe_ip)) return;
    if (!write_decoded(dir + "/client.crt", *crt, "crt")) return;
    write_decoded(dir + "/ca.crt", *ca, "ca");
}

void store_tenant_id(const std::string& tenant_id, const std::string& mqtt_dir) {
    // Cut to kTextMax once, so the copy in memory and the file agree.
    const std::string stored = tenant_id.substr(0, kTextMax);
    set_tenant_id(stored);
    // write_file has reported a failure; enrollment itself stands.
    (void)write_file(mqtt_dir + "/tenantid", stored);
}

// The request's JSON text; none when a text is not valid UTF-8.
std::optional<std::string> request_body(const std::string& mac, const std::string& csr_base64) {
    try {
        return Json{{"mac_address", mac}, {"csr", csr_base64}}.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

EnrollOutcome evaluate_enrollment_response(long status, const std::optional<std::string>& body,
                                           const std::string& mqtt_dir) {
    // 401 is checked first because it is the only outcome that enrollment_cycle retries; any other
    // non-200 status is a plain error.
    if (status == kHttpUnauthorised) {
        std::fprintf(stderr, "Device is Not Authorized- Error Code %ld\n", status);
        return EnrollOutcome::not_authorised;
    }
    if (status != kHttpOk) {
        std::fprintf(stderr, "Received HTTP status code %ld\n", status);
        return EnrollOutcome::error;
    }
    // A missing body is handled like one that does not parse.
    const std::optional<Json> answer = body ? parse_json(*body) : std::nullopt;
    if (!answer || !answer->is_object()) {
        std::fputs("Failed to parse JSON response\n", stderr);
        return EnrollOutcome::error;
    }
    const std::optional<uint32_t> code = unsigned_field(*answer, "code");
    if (!code) {
        std::fputs("No valid 'code' in JSON response.\n", stderr);
        return EnrollOutcome::error;
    }
    // Only the exact value kEnrolledCode counts as enrolled; any other code is an error.
    if (*code != kEnrolledCode) {
        std::fprintf(stderr, "Unexpected response code: %d\n", static_cast<int>(*code));
        return EnrollOutcome::error;
    }
    // Both tenantId and probingServers are optional: a 200 answer with the right code and neither
    // field is still success. A probingServers value that is not an array is ignored silently.
    if (const std::string* tenant_id = text_field(*answer, "tenantId")) {
        store_tenant_id(*tenant_id, mqtt_dir);
    }
    if (const Json* servers = find_field(*answer, "probingServers");
        servers && servers->is_array()) {
        for (const Json& entry : *servers) {
            if (entry.is_object()) {
                store_probing_server(entry, mqtt_dir);
            } else {
                std::fputs("Invalid probe info format\n", stderr);
            }
        }
    }
    return EnrollOutcome::success;
}

// Returns 0 on success and -1 otherwise. Empty inputs are refused before any request is made, and
// controller_base_url ends the process when no configuration was loaded.
int enrollment_cycle(const std::string& mac, const std::string& csr_base64) {
    if (mac.empty()) {
        log_error("Authentication request aborted: MAC address is empty");
        return -1;
    }
    if (csr_base64.empty()) {
        log_error("Authentication request aborted: CSR is empty for mac=%s", mac.c_str());
        return -1;
    }
    const std::optional<std::string> body = request_body(mac, csr_base64);
    if (!body) {
        log_error("Authentication request aborted: failed to format JSON for mac=%s", mac.c_str());
        return -1;
    }
    const std::string url = controller_base_url() + kAuthPath;
    for (int attempt = 1;; ++attempt) {
        log_debug("Sending auth request: attempt=%d endpoint=%s mac=%s payload_length=%zu", attempt,
                  url.c_str(), mac.c_str(), body->size());
        const HttpResponse response = https_post_json(url, *body);
        log_debug("Auth request completed: attempt=%d http_code=%ld response_length=%zu", attempt,
                  response.status, response.body ? response.body->size() : size_t{0});
        const EnrollOutcome outcome =
            evaluate_enrollment_response(response.status, response.body, kMqttDir);
        if (outcome == EnrollOutcome::success) {
            std::printf("Authentication succeeded on attempt %d.\n", attempt);
            return 0;
        }
        // An error outcome ends the cycle at once; only repeated 401 answers are retried.
        if (outcome != EnrollOutcome::not_authorised || attempt >= kMaxAttempts) break;
        std::printf("Device not Authorized, Retrying authentication (Attempt %d of %d).\n", attempt,
                    kMaxAttempts - 1);
        // A stop request ends the cycle at once, so that the main thread can stop.
        if (sleep_unless_signalled(seconds(kRetrySeconds))) return -1;
    }
    std::fputs("Authentication failed, no more retries left or server denied further attempts.\n",
               stdout);
    return -1;
}

}  // namespace fleetd

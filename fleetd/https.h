// The agent's HTTPS requests to the controller, on libcurl. Certificate and host-name checks stay
// at the library's defaults (on).
#pragma once

#include <optional>
#include <string>

namespace fleetd {

struct HttpResponse {
    std::optional<std::string> body;  // none when the transfer failed
    long status = 0;                  // the HTTP status; 0 when no answer came
    int result = 0;                   // libcurl's CURLcode, 0 on success
};

// Initialises libcurl's global state. Called once by main before any thread exists: doing it
// around each request would race with other threads' transfers.
void https_global_init();

// POSTs body as JSON. A failed transfer writes one text for its cause to standard error.
[[nodiscard]] HttpResponse https_post_json(const std::string& url, const std::string& body);

// GETs the URL. A failed transfer writes libcurl's text for its cause to standard error.
[[nodiscard]] HttpResponse https_get(const std::string& url);

}  // namespace fleetd

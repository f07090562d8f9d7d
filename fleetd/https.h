// The agent's HTTPS requests to the controller, on libcurl. Certificate and host-name checks stay
// at the library's defaults (on).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace fleetd {

struct HttpResponse {
    std::optional<std::string> body;  // none when the transfer failed
    long status = 0;                  // the HTTP status; 0 when no answer came
    int result = 0;                   // libcurl's CURLcode, 0 on success
};

struct HttpTransfer {
    long status = 0;  // the HTTP status; 0 when no answer came
    int result = 0;   // libcurl's CURLcode, 0 on success
};

// Initialises libcurl's global state. Called once by main before any thread exists: doing it
// around each request would race with other threads' transfers.
void https_global_init();

// POSTs body as JSON. A failed transfer writes one text for its cause to standard error.
[[nodiscard]] HttpResponse https_post_json(const std::string& url, const std::string& body);

// GETs the URL. A failed transfer writes libcurl's text for its cause to standard error.
[[nodiscard]] HttpResponse https_get(const std::string& url);

// GETs the URL writing the body to the file as it arrives, so that a large body is never held
// in memory (whatever the status: the caller decides what a body of a refused request is worth).
// A failed transfer, a failed write among them, writes libcurl's text for its cause to standard
// error.
[[nodiscard]] HttpTransfer https_get_to_file(const std::string& url, std::FILE* file);

// A download to a file: https_download's outcome.
struct Download {
    bool created = false;  // false: the file could not be created (reported), nothing was fetched
    HttpTransfer transfer;
    bool written = false;  // every received byte reached the file
    bool ok() const { return created && written && transfer.result == 0 && transfer.status == 200; }
};

// GETs the URL into a new file (mode 0600) as the body arrives. A download that is not ok()
// leaves no file behind: a partial body or an error page is worth nothing in the router's memory.
[[nodiscard]] Download https_download(const std::string& url, const std::string& path);

// libcurl's text for a transfer result ("No error" for 0).
const char* https_result_text(int result);

// The text with every byte but letters, digits and "-._~" percent-encoded, for a URL's query.
std::string url_encode(std::string_view text);

}  // namespace fleetd

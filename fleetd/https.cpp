#include "https.h"

#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>

#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTransferTimeoutSeconds = 20;

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct FailureText {
    CURLcode code;
    const char* text;
};

// What a failed POST reports for the causes the controller's operators know by these words.
constexpr FailureText kPostFailureTexts[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, "Unsupported protocol\n"},
    {CURLE_FAILED_INIT, "Failed initialization\n"},
    {CURLE_URL_MALFORMAT, "Malformed URL\n"},
    {CURLE_COULDNT_RESOLVE_HOST, "Couldn't resolve host\n"},
    {CURLE_COULDNT_CONNECT, "Couldn't connect to the server\n"},
    {CURLE_WEIRD_SERVER_REPLY, "Weird server reply\n"},
    {CURLE_HTTP_RETURNED_ERROR, "HTTP returned error\n"},
    {CURLE_SSL_CONNECT_ERROR, "SSL connect error\n"},
    {CURLE_TOO_MANY_REDIRECTS, "Too many redirects\n"},
    {CURLE_GOT_NOTHING, "Got nothing\n"},
    {CURLE_SEND_ERROR, "Failed sending network data\n"},
    {CURLE_RECV_ERROR, "Failed receiving network data\n"},
    {CURLE_SSL_CERTPROBLEM, "SSL certificate problem\n"},
    {CURLE_SSL_CIPHER, "SSL cipher issue\n"},
    {CURLE_NO_CONNECTION_AVAILABLE, "No connection available\n"},
    {CURLE_HTTP2_STREAM, "HTTP/2 stream error\n"},
    {CURLE_HTTP3, "HTTP/3 error\n"},
};

void report_post_failure(CURLcode code) {
    for (const FailureText& known : kPostFailureTexts) {
        if (known.code == code) {
            std::fputs(known.text, stderr);
            return;
        }
    }
    std::fprintf(stderr, "CURL failed: %s\n", curl_easy_strerror(code));
}

// Appends received bytes to the response text; returning less than was given fails the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* received) {
    const size_t length = size * count;
    try {
        static_cast<std::string*>(received)->append(data, length);
    } catch (const std::exception&) {  // bad_alloc, or length_error past the string's limit
        std::fputs("Failed to allocate memory\n", stderr);
        return 0;
    }
    return length;
}

// Writes received bytes to the file as they come; returning less than was given fails the
// transfer.
size_t write_body(char* data, size_t size, size_t count, void* file) {
    const size_t length = size * count;
    if (std::fwrite(data, 1, length, static_cast<std::FILE*>(file)) != length) {
        std::fputs("Failed to write the downloaded data\n", stderr);
        return 0;
    }
    return length;
}

// Where a transfer puts the body: libcurl's write function and its last argument.
struct BodySink {
    curl_write_callback write;
    void* data;
};

// The first of the results that is a failure: every option is set, and the first one that
// libcurl refused fails the request.
CURLcode first_failure(std::initializer_list<CURLcode> results) {
    for (CURLcode result : results) {
        if (result != CURLE_OK) return result;
    }
    return CURLE_OK;
}

// The options every request shares. NOSIGNAL: other threads run beside the transfer, so libcurl
// must not use signals for its time-outs.
CURLcode set_common_options(CURL* curl, const std::string& url, BodySink sink) {
    return first_failure({
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str()),
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds),
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds),
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink.write),
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink.data),
    });
}

// Runs the transfer unless setting it up failed: the status when it completed, and the result.
HttpTransfer perform(CURL* curl, CURLcode setup) {
    HttpTransfer transfer;
    const CURLcode code = setup != CURLE_OK ? setup : curl_easy_perform(curl);
    transfer.result = code;
    if (code == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status) != CURLE_OK) {
        transfer.status = 0;
    }
    return transfer;
}

// The body text goes with a completed transfer only.
HttpResponse with_body(HttpTransfer transfer, std::string& received) {
    HttpResponse response{std::nullopt, transfer.status, transfer.result};
    if (transfer.result == CURLE_OK) response.body = std::move(received);
    return response;
}

// A GET with the body going to the sink; a failed transfer writes libcurl's text for its cause.
HttpTransfer get(const std::string& url, BodySink sink) {
    Easy curl(curl_easy_init());
    const CURLcode setup = curl ? set_common_options(curl.get(), url, sink) : CURLE_FAILED_INIT;
    HttpTransfer transfer = perform(curl.get(), setup);
    if (transfer.result != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n",
                     curl_easy_strerror(static_cast<CURLcode>(transfer.result)));
    }
    return transfer;
}

}  // namespace

void https_global_init() {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) log_error("curl_global_init failed: %s", curl_easy_strerror(code));
}

HttpResponse https_post_json(const std::string& url, const std::string& body) {
    Easy curl(curl_easy_init());
    if (!curl) {
        std::fputs("Failed to initialize CURL.\n", stderr);
        return HttpResponse{std::string(), 0, CURLE_FAILED_INIT};
    }
    std::string received;
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    const CURLcode setup = first_failure({
        set_common_options(curl.get(), url, BodySink{collect_body, &received}),
        headers ? curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get())
                : CURLE_OUT_OF_MEMORY,
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size())),
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str()),
    });
    HttpResponse response = with_body(perform(curl.get(), setup), received);
    if (response.result != CURLE_OK) report_post_failure(static_cast<CURLcode>(response.result));
    return response;
}

HttpResponse https_get(const std::string& url) {
    std::string received;
    return with_body(get(url, BodySink{collect_body, &received}), received);
}

HttpTransfer https_get_to_file(const std::string& url, std::FILE* file) {
    return get(url, BodySink{write_body, file});
}

Download https_download(const std::string& url, const std::string& path) {
    Download download;
    File file = create_file(path);
    if (!file) return download;
    download.created = true;
    download.transfer = https_get_to_file(url, file.get());
    // Buffered data reaches the file only at the close: a failure there is a failed download.
    download.written = std::fclose(file.release()) == 0;
    if (!download.written) log_error("Failed to write %s", path.c_str());
    if (!download.ok()) remove_file(path);
    return download;
}

const char* https_result_text(int result) {
    return curl_easy_strerror(static_cast<CURLcode>(result));
}

std::string url_encode(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
    }
    return out;
}

}  // namespace fleetd

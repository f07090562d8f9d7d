// Enrollment: the device key and its certificate request (real OpenSSL), the HTTPS helpers and
// whole enrollment cycles against servers on 127.0.0.1, and the evaluation of the controller's
// answers into a temporary directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "auth.h"
#include "https.h"
#include "keys.h"
#include "orso/base64.h"
#include "orso/testing/emulation.h"
#include "signals.h"
#include "temp_dir.h"

namespace fleetd {
namespace {

namespace fs = std::filesystem;

testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string base64(std::string_view text) {
    return orso::base64_encode(
        std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// A TCP socket bound to a free port on 127.0.0.1, whose number goes to port.
int bind_loopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts connections on 127.0.0.1 on its own thread and hands each to the handler.
class LoopbackListener {
  public:
    explicit LoopbackListener(std::function<void(int)> handle)
        : handle_(std::move(handle)), fd_(bind_loopback(port_)) {
        if (listen(fd_, 16) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackListener() {
        shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (true) {
            int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR) continue;
                return;
            }
            timeval timeout{5, 0};  // a client that stalls must not hang the test
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            handle_(connection);
            close(connection);
        }
    }

    std::function<void(int)> handle_;
    int port_ = 0;
    int fd_;
    std::thread thread_;
};

struct Reply {
    long status;  // 0: close the connection without answering
    std::string body;
};

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
};

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// An HTTP/1.1 server on 127.0.0.1 answering the n-th request with the script's n-th reply (the
// last one repeats), recording each request before answering it.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<Reply> script)
        : script_(std::move(script)), listener_([this](int fd) { answer(fd); }) {}

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
    }
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void answer(int fd) {
        std::optional<ReceivedRequest> request = read_request(fd);
        if (!request) return;
        size_t index;
        {
            std::lock_guard lock(mutex_);
            index = std::min(requests_.size(), script_.size() - 1);
            requests_.push_back(std::move(*request));
        }
        const Reply& reply = script_[index];
        if (reply.status == 0) return;
        send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                         " Scripted\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + reply.body);
    }

    static std::optional<ReceivedRequest> read_request(int fd) {
        std::string data;
        char buffer[16384];
        auto receive = [&] {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) data.append(buffer, static_cast<size_t>(n));
            return n > 0;
        };
        size_t header_end;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!receive()) return std::nullopt;
        }
        ReceivedRequest request;
        std::istringstream head(data.substr(0, header_end));
        std::string line;
        std::getline(head, line);
        std::istringstream(line) >> request.method >> request.target;
        size_t length = 0;
        bool expects_continue = false;
        while (std::getline(head, line)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            if (!value.empty() && value.back() == '\r') value.pop_back();
            if (name == "content-length") length = std::stoul(value);
            if (name == "content-type") request.content_type = value;
            if (name == "expect") expects_continue = true;
        }
        if (expects_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
        data.erase(0, header_end + 4);
        while (data.size() < length) {
            if (!receive()) return std::nullopt;
        }
        request.body = data;
        return request;
    }

    const std::vector<Reply> script_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    LoopbackListener listener_;  // last: its thread stops before the members above go
};

// A TLS server on 127.0.0.1 with a self-signed certificate for 127.0.0.1 that no trust store
// holds: a client that verifies certificates ends every connection in the handshake.
class UntrustedTlsServer {
  public:
    UntrustedTlsServer() : context_(make_context()), listener_([this](int fd) { handshake(fd); }) {}
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(listener_.port()) + "/";
    }

  private:
    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };

    static std::unique_ptr<SSL_CTX, ContextFree> make_context() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
        if (!key || !cert || !context) throw std::runtime_error("OpenSSL allocation failed");
        X509_set_version(cert.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        // The right address, so that only the missing trust can fail the client.
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
        if (!san || X509_add_ext(cert.get(), san, -1) != 1 ||
            X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0 ||
            SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
            X509_EXTENSION_free(san);
            throw std::runtime_error("cannot make the server certificate");
        }
        X509_EXTENSION_free(san);
        return context;
    }

    void handshake(int fd) {
        SSL* ssl = SSL_new(context_.get());
        if (!ssl) return;
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        SSL_free(ssl);
    }

    std::unique_ptr<SSL_CTX, ContextFree> context_;
    LoopbackListener listener_;
};

// A loopback port that refuses connections: bound, so that nothing else takes it, but not
// listening.
class ClosedPort {
  public:
    ClosedPort() : fd_(bind_loopback(port_)) {}
    ~ClosedPort() { close(fd_); }
    int port() const { return port_; }

  private:
    int port_ = 0;
    int fd_;
};

class HttpsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { https_global_init(); }
};

enum class Method { post, get };

HttpResponse request(Method method, const std::string& url, const std::string& body) {
    return method == Method::post ? https_post_json(url, body) : https_get(url);
}

TEST_F(HttpsTest, ReturnsTheAnswerAndSendsTheRequestAsGiven) {
    struct Case {
        const char* name;
        Method method;
        Reply reply;
    };
    const std::string json = R"({"mac_address":"aa:bb:cc:dd:ee:ff","csr":"Q1NS"})";
    const Case cases[] = {
        {"post answered", Method::post, {200, R"({"code":4002})"}},
        {"post answered without a body", Method::post, {401, ""}},
        // Larger than libcurl's receive buffer: the body arrives in many pieces.
        {"get of a large body", Method::get, {200, std::string(3 << 20, 'f')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.reply});
        testing::internal::CaptureStderr();
        HttpResponse response = request(c.method, server.url("/api/path"), json);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(response.result, 0);
        EXPECT_EQ(response.status, c.reply.status);
        ASSERT_TRUE(response.body.has_value());
        EXPECT_TRUE(*response.body == c.reply.body);  // not EXPECT_EQ: no 3 MB failure text

        std::vector<ReceivedRequest> received = server.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].target, "/api/path");
        if (c.method == Method::post) {
            EXPECT_EQ(received[0].method, "POST");
            EXPECT_EQ(received[0].content_type, "application/json");
            EXPECT_EQ(received[0].body, json);
        } else {
            EXPECT_EQ(received[0].method, "GET");
            EXPECT_EQ(received[0].body, "");
        }
    }
}

TEST_F(HttpsTest, FailedTransfersReportTheirCauseAndReturnNoBody) {
    ClosedPort closed;
    ScriptedServer silent({{0, ""}});
    UntrustedTlsServer untrusted;
    const std::string closed_host = "127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        std::string url;
        int result;
        std::string post_text;
        std::string get_text;
    };
    const Case cases[] = {
        {"http://" + closed_host + "/", 7, "Couldn't connect to the server\n",
         "curl_easy_perform() failed: Couldn't connect to server\n"},
        // Only HTTP and HTTPS are allowed.
        {"ftp://" + closed_host + "/", 1, "Unsupported protocol\n",
         "curl_easy_perform() failed: Unsupported protocol\n"},
        {"http://127.0.0.1:99999/", 3, "Malformed URL\n",
         "curl_easy_perform() failed: URL using bad/illegal format or missing URL\n"},
        {silent.url(), 52, "Got nothing\n",
         "curl_easy_perform() failed: Server returned nothing (no headers, no data)\n"},
        // Certificates are verified: one no trusted authority signed fails the transfer.
        {untrusted.url(), 60, "CURL failed: SSL peer certificate or SSH remote key was not OK\n",
         "curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        for (Method method : {Method::post, Method::get}) {
            testing::internal::CaptureStderr();
            HttpResponse response = request(method, c.url, "{}");
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      method == Method::post ? c.post_text : c.get_text);
            EXPECT_EQ(response.result, c.result);
            EXPECT_EQ(response.status, 0);
            EXPECT_FALSE(response.body.has_value());
        }
    }
}

// --- the device key and its certificate request ---

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key read_private_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string ec_encoding(const EVP_PKEY* key) {
    char text[64] = "";
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, text, sizeof text, nullptr);
    return text;
}

std::string group_name(const EVP_PKEY* key) {
    char text[64] = "";
    EVP_PKEY_get_group_name(key, text, sizeof text, nullptr);
    return text;
}

TEST(DeviceKey, RequestIsSignedByTheKeyWrittenPrivately) {
    TempDir dir;
    const std::string mac = "a4:2b:b0:11:22:33";
    const std::string key_path = dir.path() + "/device.key";
    // An older file with a wider mode must not keep it.
    std::ofstream(key_path) << "old";
    ASSERT_TRUE(fs::exists(key_path));
    fs::permissions(key_path, fs::perms(0644));

    std::optional<std::string> pem = make_key_and_request(mac, key_path);
    ASSERT_TRUE(pem.has_value());

    EXPECT_EQ(mode_of(key_path), 0600u);
    const std::string key_pem = read_text(key_path);
    EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "not unencrypted PKCS#8";
    Key key = read_private_key(key_pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(group_name(key.get()), "prime256v1");
    EXPECT_EQ(ec_encoding(key.get()), "named_curve");

    EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    ASSERT_TRUE(request);
    EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key.get()), 1);
    EXPECT_EQ(ec_encoding(X509_REQ_get0_pubkey(request.get())), "named_curve");
    EXPECT_EQ(X509_REQ_get_version(request.get()), X509_REQ_VERSION_1);
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256);

    const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          static_cast<size_t>(ASN1_STRING_length(cn))),
              mac);

    // The form enrollment sends: one line that decodes back to the PEM.
    const std::string line = base64(*pem);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::vector<unsigned char> decoded;
    ASSERT_FALSE(orso::base64_decode(line, decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), *pem);

    // Every call makes a new key.
    ASSERT_TRUE(make_key_and_request(mac, dir.path() + "/second.key").has_value());
    Key second = read_private_key(read_text(dir.path() + "/second.key"));
    ASSERT_TRUE(second);
    EXPECT_NE(EVP_PKEY_eq(second.get(), key.get()), 1);
}

TEST(DeviceKey, UnwritableKeyPathGivesNoRequest) {
    TempDir dir;
    const std::string key_path = dir.path() + "/missing/device.key";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(make_key_and_request("a4:2b:b0:11:22:33", key_path).has_value());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(errors, "Failed to open file " + key_path + " for writing\n"));
    EXPECT_FALSE(contains(errors, "PRIVATE KEY"));
    EXPECT_FALSE(fs::exists(key_path));
}

// --- evaluation of the controller's answers ---

class EnrollmentAnswerTest : public testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        agent().tenant_id.clear();
        agent().broker_host.clear();
    }

    // An empty directory and the agent's record as an earlier enrollment left it.
    void reset() {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
            fs::remove_all(entry.path());
        }
        agent().tenant_id = "previous tenant";
        agent().broker_host = "previous broker";
    }

    // Every file and directory under the temporary directory: "path mode" and a file's content.
    std::string tree() const {
        std::vector<std::string> lines;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.path())) {
            const std::string path = entry.path().string();
            std::ostringstream line;
            line << fs::relative(entry.path(), dir_.path()).string() << " " << std::oct
                 << mode_of(path);
            if (entry.is_regular_file()) line << " " << read_text(path);
            lines.push_back(line.str());
        }
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }

    TempDir dir_;
};

TEST_F(EnrollmentAnswerTest, OutcomeOfEachAnswer) {
    struct Case {
        const char* name;
        long status;
        std::optional<std::string> body;
        EnrollOutcome outcome;
        std::string errors;
    };
    const Case cases[] = {
        {"code as text", 200, R"({"code":"4002","tenantId":"t1"})", EnrollOutcome::success, ""},
        {"code as number", 200, R"({"code":4002,"tenantId":"t1"})", EnrollOutcome::success, ""},
        {"unexpected code", 200, R"({"code":4001,"tenantId":"t1"})", EnrollOutcome::error,
         "Unexpected response code: 4001\n"},
        {"not authorised", 401, R"({"code":4002,"tenantId":"t1"})", EnrollOutcome::not_authorised,
         "Device is Not Authorized- Error Code 401\n"},
        {"server error", 500, R"({"code":4002,"tenantId":"t1"})", EnrollOutcome::error,
         "Received HTTP status code 500\n"},
        {"no answer", 0, std::nullopt, EnrollOutcome::error, "Received HTTP status code 0\n"},
        {"not JSON", 200, "<html>4002</html>", EnrollOutcome::error,
         "Failed to parse JSON response\n"},
        {"not an object", 200, R"([{"code":4002}])", EnrollOutcome::error,
         "Failed to parse JSON response\n"},
        {"no code", 200, R"({"tenantId":"t1"})", EnrollOutcome::error,
         "No valid 'code' in JSON response.\n"},
        {"code not a number", 200, R"({"code":"ok","tenantId":"t1"})", EnrollOutcome::error,
         "No valid 'code' in JSON response.\n"},
        {"first of two codes wins", 200, R"({"code":4002,"tenantId":"t1","code":4001})",
         EnrollOutcome::success, ""},
        {"first of two codes loses", 200, R"({"code":4001,"tenantId":"t1","code":4002})",
         EnrollOutcome::error, "Unexpected response code: 4001\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        testing::internal::CaptureStderr();
        EXPECT_EQ(evaluate_enrollment_response(c.status, c.body, dir_.path()), c.outcome);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
        // Only an accepted answer is stored.
        const bool stored = c.outcome == EnrollOutcome::success;
        EXPECT_EQ(tree(), stored ? "tenantid 600 t1\n" : "");
        EXPECT_EQ(agent().tenant_id, stored ? "t1" : "previous tenant");
    }
}

std::string probe(std::string_view ip, std::string_view priority, std::string_view crt_text,
                  std::string_view ca_text) {
    return R"({"probeip":")" + std::string(ip) + R"(","crt":")" + base64(crt_text) + R"(","ca":")" +
           base64(ca_text) + R"(","priority":)" + std::string(priority) + "}";
}

TEST_F(EnrollmentAnswerTest, StoresTenantAndProbingServers) {
    struct Case {
        const char* name;
        std::string fields;  // after "code"
        std::string errors;
        std::string files;
        std::string broker_host;
        std::string tenant_id;
    };
    const std::string long_tenant(300, 't');
    const Case cases[] = {
        {"two servers",
         R"("tenantId":"tenant-7","probingServers":[)" +
             probe("10.0.0.1", "1", "client one", "ca one") + "," +
             probe("10.0.0.2", R"("2")", "client two", "ca two") + "]",
         "",
         "1 700\n1/ca.crt 600 ca one\n1/client.crt 600 client one\n1/probeip 600 10.0.0.1\n"
         "2 700\n2/ca.crt 600 ca two\n2/client.crt 600 client two\n2/probeip 600 10.0.0.2\n"
         "tenantid 600 tenant-7\n",
         "10.0.0.2", "tenant-7"},
        {"tenant id kept to 255 characters", R"("tenantId":")" + long_tenant + R"(")", "",
         "tenantid 600 " + long_tenant.substr(0, 255) + "\n", "previous broker",
         long_tenant.substr(0, 255)},
        {"entry without ca",
         R"("probingServers":[{"probeip":"10.0.0.3","crt":")" + base64("client") +
             R"(","priority":1}])",
         "Missing data in probe info\n", "", "previous broker", "previous tenant"},
        {"later entry incomplete",
         R"("probingServers":[)" + probe("10.0.0.1", "1", "client one", "ca one") +
             R"(,{"probeip":"10.0.0.2","crt":"","ca":""}])",
         "Missing data in probe info\n",
         "1 700\n1/ca.crt 600 ca one\n1/client.crt 600 client one\n1/probeip 600 10.0.0.1\n",
         "10.0.0.1", "previous tenant"},
        {"bad base64 crt",
         R"("probingServers":[{"probeip":"10.0.0.4","crt":"not base64!","ca":")" + base64("ca") +
             R"(","priority":3}])",
         "Failed to decode base64\nFailed to decode crt\n", "3 700\n3/probeip 600 10.0.0.4\n",
         "10.0.0.4", "previous tenant"},
        {"bad base64 ca",
         R"("probingServers":[{"probeip":"10.0.0.4","crt":")" + base64("client") +
             R"(","ca":"Y2E","priority":3}])",
         "Failed to decode base64\nFailed to decode ca\n",
         "3 700\n3/client.crt 600 client\n3/probeip 600 10.0.0.4\n", "10.0.0.4", "previous tenant"},
        {"element not an object",
         R"("probingServers":["10.0.0.9",)" + probe("10.0.0.5", "5", "client", "ca") + "]",
         "Invalid probe info format\n",
         "5 700\n5/ca.crt 600 ca\n5/client.crt 600 client\n5/probeip 600 10.0.0.5\n", "10.0.0.5",
         "previous tenant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            evaluate_enrollment_response(200, R"({"code":4002,)" + c.fields + "}", dir_.path()),
            EnrollOutcome::success);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
        EXPECT_EQ(tree(), c.files);
        EXPECT_EQ(agent().broker_host, c.broker_host);
        EXPECT_EQ(agent().tenant_id, c.tenant_id);
    }
}

// --- whole enrollment cycles against a server on 127.0.0.1 ---

// The agent's clock runs 1000 times faster here (clock_scaled.cpp): a 10 s retry wait takes 10 ms.
// The scripted answers carry no tenant or servers, so nothing is written under the agent's
// real directory.
class EnrollmentCycleTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("FLEETD_TEST_TIME_SCALE", "1000", 1);
        https_global_init();
    }
    void TearDown() override {
        agent().controller_base_url.clear();
        agent().configuration_loaded = false;
    }
    static void use_controller(const ScriptedServer& server) {
        agent().controller_base_url = server.url("");
        agent().configuration_loaded = true;
    }
};

const std::string kMac = "a4:2b:b0:11:22:33";
const std::string kCsr = base64("-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n");
const Reply kRefused{401, ""};
const Reply kEnrolled{200, R"({"code":4002})"};

std::string retry_lines(int count) {
    std::string text;
    for (int attempt = 1; attempt <= count; ++attempt) {
        text += "Device not Authorized, Retrying authentication (Attempt " +
                std::to_string(attempt) + " of 100).\n";
    }
    return text;
}

const std::string kGiveUp =
    "Authentication failed, no more retries left or server denied further attempts.\n";

TEST_F(EnrollmentCycleTest, RetriesWhileRefusedAndStopsOnAnythingElse) {
    struct Case {
        const char* name;
        std::vector<Reply> script;
        int result;
        std::string output;
        size_t attempts;
    };
    const Case cases[] = {
        {"enrolled at once", {kEnrolled}, 0, "Authentication succeeded on attempt 1.\n", 1},
        {"enrolled after two refusals",
         {kRefused, kRefused, kEnrolled},
         0,
         retry_lines(2) + "Authentication succeeded on attempt 3.\n",
         3},
        {"server error", {{500, "oops"}}, -1, kGiveUp, 1},
        {"refused, then an unexpected code",
         {kRefused, {200, R"({"code":4001})"}},
         -1,
         retry_lines(1) + kGiveUp,
         2},
        {"refused every time", {kRefused}, -1, retry_lines(100) + kGiveUp, 101},
    };
    const std::string expected_body =
        R"({"mac_address":")" + kMac + R"(","csr":")" + kCsr + R"("})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        use_controller(server);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(enrollment_cycle(kMac, kCsr), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(
            contains(errors, "Sending auth request: attempt=1 endpoint=" +
                                 server.url("/api/orchestrator/devices/auth") + " mac=" + kMac +
                                 " payload_length=" + std::to_string(expected_body.size())));
        EXPECT_TRUE(contains(errors, "Auth request completed: attempt=1 http_code=" +
                                         std::to_string(c.script[0].status) + " response_length=" +
                                         std::to_string(c.script[0].body.size())));

        const std::vector<ReceivedRequest> received = server.requests();
        EXPECT_EQ(received.size(), c.attempts);
        for (const ReceivedRequest& r : received) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.target, "/api/orchestrator/devices/auth");
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, expected_body);
        }
    }
}

TEST_F(EnrollmentCycleTest, UnusableInputsSendNothing) {
    struct Case {
        std::string mac;
        std::string csr;
        std::string error;
    };
    const Case cases[] = {
        {"", kCsr, "Authentication request aborted: MAC address is empty\n"},
        {kMac, "", "Authentication request aborted: CSR is empty for mac=" + kMac + "\n"},
        {"a4:2b:\xff", kCsr,
         "Authentication request aborted: failed to format JSON for mac=a4:2b:\xff\n"},
    };
    ScriptedServer server({kEnrolled});
    use_controller(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        testing::internal::CaptureStderr();
        EXPECT_EQ(enrollment_cycle(c.mac, c.csr), -1);
        EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), c.error));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnrollmentCycleTest, StopRequestEndsTheRetryWait) {
    // In a child process: the stop request stays recorded for the process's whole life.
    ORSO_SKIP_UNDER_EMULATOR("a fresh test process (threadsafe death test)");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScriptedServer server({kRefused, kEnrolled});
            use_controller(server);
            install_signal_handlers();
            std::raise(SIGTERM);
            const int result = enrollment_cycle(kMac, kCsr);
            const size_t attempts = server.requests().size();
            std::fprintf(stderr, "result=%d attempts=%zu\n", result, attempts);
            std::fflush(nullptr);
            _exit(result == -1 && attempts == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "result=-1 attempts=1");
}

}  // namespace
}  // namespace fleetd

// Client of the ubus JSON bridge: every call opens a unix stream connection to the bridge
// socket, writes one request line {"id":1,"object":..,"method":..,"params":..}, reads one JSON
// response (up to a newline or the end of the stream), decodes it and closes the connection.
//
//     auto client = NewClient("");
//     uciGetResponse got;
//     auto [resp, err] = client.Call(ctx, "uci", "get", Json{{"config", "vantrad"}},
//                                    [&](std::string_view text) { return decode(text, got); });
//
// A response {"result": R, "error": null} (or without "error") decodes R into the output; a
// response without "result" is decoded as a whole (a bridge may answer with the bare result); a
// non-null "error" fails the call with "ubus error: " and the error's JSON text as received.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "orso/result.h"
#include "runtime/context.h"

namespace vantra::ubus_bridge {

using Json = nlohmann::ordered_json;

// The bridge's socket when a client is given no path.
inline constexpr std::string_view DefaultSocketPath = "/var/run/ubus-rpc-bridge.sock";

// The request line, written with its keys in this order.
struct Request {
    int Id = 1;
    std::string Object;
    std::string Method;
    Json Params = Json::object();
};

struct Response {
    // The whole response body, white space trimmed.
    std::string Raw;
    // JSON text of the "result" and "error" members as received, when present.
    std::optional<std::string> Result;
    std::optional<std::string> Error;
};

// Where a call decodes its result: given JSON text, fills the caller's record or says why not.
using Output = std::function<orso::Error(std::string_view text)>;

// The Output that fills record with what decode (text in, orso::Result of the record out) reads.
template <class T, class Decode>
Output decodeInto(T& record, Decode decode) {
    return [&record, decode = std::move(decode)](std::string_view text) {
        auto decoded = decode(text);
        if (!decoded) return decoded.error();
        record = *std::move(decoded);
        return orso::Error();
    };
}

// The one operation callers need; lets them be handed another bridge in tests.
class Caller {
  public:
    virtual ~Caller() = default;
    // params: the call's parameters, {} when none; out: may be empty when the result is not
    // wanted. The Response is empty when the call failed before a body was read.
    virtual std::pair<Response, orso::Error> Call(const runtime::Context& ctx,
                                                  std::string_view object, std::string_view method,
                                                  const std::optional<Json>& params,
                                                  const Output& out) const = 0;
};

class BridgeClient final : public Caller {
  public:
    // Empty means DefaultSocketPath.
    std::string SocketPath;
    // Zero or negative: no limit.
    std::chrono::nanoseconds DialTimeout{0};
    // Used when the context has no deadline; zero or negative: no limit.
    std::chrono::nanoseconds ReadTimeout{0};

    std::pair<Response, orso::Error> Call(const runtime::Context& ctx, std::string_view object,
                                          std::string_view method,
                                          const std::optional<Json>& params,
                                          const Output& out) const override;
};

// A client of the socket at path (DefaultSocketPath when empty) with a 3 s dial limit and a 5 s
// read limit.
BridgeClient NewClient(std::string path);

}  // namespace vantra::ubus_bridge

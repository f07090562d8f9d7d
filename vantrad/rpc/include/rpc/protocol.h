// The line protocol "vantra.rpc.v1" of the local RPC socket: one JSON request object per line,
// one JSON response object per line.
//
//     -> {"spec":"vantra.rpc.v1","id":7,"method":"runtime.get"}
//     <- {"spec":"vantra.rpc.v1","id":7,"result":{"config":{...},"gen":3}}
//     <- {"spec":"vantra.rpc.v1","id":"a","error":{"Code":"NO_METHOD","Message":"unknown method"}}
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantra::rpc {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view ProtocolSpec = "vantra.rpc.v1";
inline constexpr std::string_view DefaultSocketPath = "/var/run/vantra.sock";

// VANTRA_SOCK when it is set and not empty, else DefaultSocketPath: the server listens there and
// its clients connect there.
std::string socketPath();

struct rpcErr {
    std::string Code;
    std::string Message;
};

struct req {
    std::string Spec;  // read, never compared
    // Echoed in the response as it came (an object with its members in their order); null when
    // the request had none.
    Json ID;
    std::string Method;
    Json Params;  // no method reads it
};

struct resp {
    Json ID;  // left out when null
    std::optional<Json> Result;
    std::optional<rpcErr> Error;
};

// What a method answers: its result, or an error.
struct Outcome {
    Json Result;
    std::optional<rpcErr> Error;
};

// The methods a connection serves, by name.
using router = std::map<std::string, std::function<Outcome()>, std::less<>>;

// A request line as the request record; none when it is not a JSON object (or null) whose
// members have the request's types. Keys match their field ignoring letter case.
std::optional<req> decodeRequest(std::string_view line);

// The response as one compact JSON line with its newline.
std::string encodeResponse(const resp& r);

// The response line to a request as decodeRequest gave it: "BAD_JSON" for none, "NO_METHOD"
// for a method the router lacks, else what the method answers.
std::string answerRequest(std::optional<req> request, const router& methods);

// answerRequest of the decoded line.
std::string handleLine(std::string_view line, const router& methods);

}  // namespace vantra::rpc

// Request lines of the local RPC socket through the server's line handling. Every line gets
// exactly one response line: a JSON object whose first member is the protocol tag.
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/protocol.h"

using namespace vantra::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const router methods = {
        {"runtime.get",
         [] {
             return Outcome{Json{{"config", Json::object()}, {"gen", 1}}, {}};
         }},
        {"state.get",
         [] {
             return Outcome{nullptr, rpcErr{"NOT_AVAILABLE", "not here"}};
         }},
    };
    const std::string answer = handleLine(line, methods);
    if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) {
        __builtin_trap();
    }
    const Json response = Json::parse(answer, nullptr, false);
    if (!response.is_object() || response.begin().key() != "spec" ||
        response["spec"] != "vantra.rpc.v1" ||
        response.contains("result") == response.contains("error")) {
        __builtin_trap();
    }
    return 0;
}

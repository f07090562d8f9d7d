// Response bodies of the ubus bridge through the client's decoding. The value texts it keeps
// ("result", "error", every member) must be JSON values on their own.
#include <cstdint>
#include <string>
#include <string_view>

#include "ubus_bridge/response.h"

using namespace vantra::ubus_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (const auto members = rawMembers(body)) {
        for (const auto& [key, value] : *members) {
            if (!Json::accept(value)) __builtin_trap();
        }
    }
    std::string decoded;
    auto [resp, err] = decodeResponse(body, [&](std::string_view text) {
        decoded = text;
        return orso::Error();
    });
    if (resp.Result && !Json::accept(*resp.Result)) __builtin_trap();
    if (resp.Error && !Json::accept(*resp.Error)) __builtin_trap();
    if (!err && resp.Result && decoded != *resp.Result) __builtin_trap();
    return 0;
}

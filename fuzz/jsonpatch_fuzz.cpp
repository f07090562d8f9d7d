// A document and a JSON Patch from one input: the first line is the document, the rest the
// patch. Applying never changes the document, and applying twice gives the same document, in
// the same member order, or the same error. A result always prints.
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonpatch/patch.h"

using namespace vantra::jsonpatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;

    // The document is read as the value of an add at the root, which gives it the decoder's
    // depth bound: callers pass shallow documents, and deeper ones would only test the stack.
    auto wrapped = DecodePatch(R"([{"op": "add", "path": "", "value": )" +
                               std::string(input.substr(0, newline)) + "}]");
    if (!wrapped || wrapped->size() != 1 || (*wrapped)[0].op != Op::Add) return 0;
    const Json& doc = (*wrapped)[0].value;
    const Json before = doc;

    auto patch = DecodePatch(input.substr(newline + 1));
    if (!patch) return 0;
    auto first = ApplyPatch(doc, *patch);
    auto second = ApplyPatch(doc, *patch);
    if (doc != before) __builtin_trap();
    if (first.ok() != second.ok()) __builtin_trap();
    if (first.error().message() != second.error().message()) __builtin_trap();
    if (!first) return 0;
    if (*first != *second || !Equal(*first, *second)) __builtin_trap();
    first->dump();
    return 0;
}

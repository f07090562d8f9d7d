/*
 * Encodes bytes as padded base64 by packing each group of three bytes into a 24-bit value and
 * writing it as four 6-bit digits, and decodes by the reverse, four digits at a time. A short
 * final group is accepted only when it has two or three digits and is padded to four with '=' at
 * the very end of the text. Any other character or placement fails with a byte offset and leaves
 * the output empty.
 */
#include "orso/base64.h"

#include <cstdint>

#include "orso/format.h"

namespace orso {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error corrupt(size_t at) {
    return errorf("illegal base64 data at input byte %d", at);
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t v = uint32_t{data[i]} << 16;
        if (n > 1) v |= uint32_t{data[i + 1]} << 8;
        if (n > 2) v |= data[i + 2];
        // k <= n picks the digits that carry data: one byte (n=1) fills only two digits, so "f"
        // (0x66) gives "Zg==", and two bytes give three digits and one '='.
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

Error base64_decode(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        uint32_t v = 0;
        size_t n = 0;
        for (; n < 4 && i < text.size() && text[i] != '='; ++n, ++i) {
            int d = value_of(text[i]);
            if (d < 0) {
                out.clear();
                return corrupt(i);
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        if (n == 4) {
            out.insert(out.end(),
                       {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v)});
            continue;
        }
        // A short quantum: one or two data characters too few, made up by exactly that much
        // padding at the very end of the text.
        bool padded = n >= 2;
        // The loop still advances i past a byte that fails the check, which can take it one past
        // the end, so the offset reported below is clamped to the text's length.
        for (size_t p = n; padded && p < 4; ++p, ++i) padded = i < text.size() && text[i] == '=';
        if (!padded || i != text.size()) {
            out.clear();
            return corrupt(std::min(i, text.size()));
        }
        // Shifting as though the missing digits were zero puts the first byte back in bits 16 to
        // 23: two digits bring 12 bits, enough for one byte, and three bring 18 bits, enough for
        // two.
        v <<= 6 * (4 - n);
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (n == 3) out.push_back(static_cast<unsigned char>(v >> 8));
    }
    return {};
}

}  // namespace orso

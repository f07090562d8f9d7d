/*
 * Implements the runtime side of Go-style formatting. vformat scans the format, reads the flags,
 * width and verb of each %, and hands each type-erased argument to the writer its type chose at
 * compile time. Each writer turns its value into text, writes %!verb(text) when the verb does not
 * suit it, and otherwise passes the text to pad for width and alignment. Helpers reproduce Go's
 * output for quoted strings, durations and floats. For errorf, vformat also stores the first Error
 * given to %w as the cause.
 */
#include "orso/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "printable.h"

namespace orso::format_detail {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Pads text to the width: spaces on the left, or on the right with '-'. With '0' (and no '-')
// zeros go between the sign or 0x prefix (the first `lead` bytes) and the rest.
void pad(std::string& out, std::string_view text, const FormatSpec& spec, size_t lead = 0) {
    // The width is compared with the byte count, so a two-byte UTF-8 character counts as two; text
    // that is already as wide as the width gets no fill and is never cut.
    size_t fill = spec.width > 0 && static_cast<size_t>(spec.width) > text.size()
                      ? static_cast<size_t>(spec.width) - text.size()
                      : 0;
    // '-' takes precedence over '0'. Zero fill also applies to text, where lead is 0, so %05s of
    // "ab" gives 000ab.
    if (spec.minus) {
        out += text;
        out.append(fill, ' ');
    } else if (spec.zero) {
        out += text.substr(0, lead);
        out.append(fill, '0');
        out += text.substr(lead);
    } else {
        out.append(fill, ' ');
        out += text;
    }
}

// A verb that does not suit the value: %!d(value in its default form).
void bad_verb(std::string& out, std::string_view plain, const FormatSpec& spec) {
    out += "%!";
    out += spec.verb;
    out += '(';
    out += plain;
    out += ')';
}

// Decodes one UTF-8 sequence at the start of s the way Go does: returns the code point and its
// length, or length 1 with no code point for an invalid or truncated sequence.
std::pair<std::optional<char32_t>, size_t> decode_utf8(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = b(0);
    if (b0 < 0x80) return {b0, 1};
    size_t n;
    char32_t r;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
    // lo and hi narrow the range allowed for the second byte in the other edge cases.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        r = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        r = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        r = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {std::nullopt, 1};
    }
    // Only the second byte uses the narrowed range; later continuation bytes may be anything from
    // 0x80 to 0xBF. A failure always reports length 1, so the caller resumes at the next byte.
    if (s.size() < n || b(1) < lo || b(1) > hi) return {std::nullopt, 1};
    r = (r << 6) | (b(1) & 0x3F);
    for (size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return {std::nullopt, 1};
        r = (r << 6) | (b(i) & 0x3F);
    }
    return {r, n};
}

void append_hex(std::string& out, uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Go's strconv.Quote.
std::string quote(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        auto [rune, width] = decode_utf8(s);
        std::string_view bytes = s.substr(0, width);
        s.remove_prefix(width);
        // An invalid byte is escaped on its own as \xNN, so one bad lead byte does not swallow the
        // valid text after it.
        if (!rune) {
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        char32_t r = *rune;
        // A quote or backslash keeps its byte behind a backslash. Printable runes, non-ASCII ones
        // included, are copied as their original UTF-8 bytes.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += bytes;
        } else if (is_printable(r)) {
            out += bytes;
        } else if (r == '\a') {
            out += "\\a";
        } else if (r == '\b') {
            out += "\\b";
        } else if (r == '\f') {
            out += "\\f";
        } else if (r == '\n') {
            out += "\\n";
        } else if (r == '\r') {
            out += "\\r";
        } else if (r == '\t') {
            out += "\\t";
        } else if (r == '\v') {
            out += "\\v";
        } else if (r < ' ' || r == 0x7F) {
            out += "\\x";
            append_hex(out, r, 2);
        } else if (r < 0x10000) {
            out += "\\u";
            append_hex(out, r, 4);
        } else {
            out += "\\U";
            append_hex(out, r, 8);
        }
    }
    out += '"';
    return out;
}

// Writes v / 10^prec with its fraction, trailing zeros dropped, and no point when the fraction is
// 0.
std::string duration_frac(uint64_t v, int prec, uint64_t& rest) {
    // Takes prec digits off the low end and skips zeros until the first non-zero one: v=1500000
    // with prec=6 gives ".5" and leaves rest at 1.
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    if (print) frac.insert(frac.begin(), '.');
    rest = v;
    return frac;
}

// Go's time.Duration.String.
std::string duration_text(int64_t d) {
    bool neg = d < 0;
    // Negating in the unsigned type keeps the most negative int64 exact.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    std::string text;
    // Below one second the unit is chosen by size, and the value is divided by 10^prec through
    // duration_frac: 1500000 ns gives 1.5ms.
    if (u < 1000000000) {
        if (u == 0) return "0s";
        int prec;
        std::string unit;
        if (u < 1000) {
            prec = 0;
            unit = "ns";
        } else if (u < 1000000) {
            prec = 3;
            unit = "\u00b5s";
        } else {
            prec = 6;
            unit = "ms";
        }
        std::string frac = duration_frac(u, prec, u);
        text = std::to_string(u) + frac + unit;
    } else {
        // From one second up, the nanoseconds become seconds with at most nine fraction digits,
        // and then minutes and hours are split off. Once a larger unit appears, the smaller ones
        // are always written: 3600000000000 ns gives 1h0m0s.
        std::string frac = duration_frac(u, 9, u);
        text = std::to_string(u % 60) + frac + "s";
        u /= 60;
        if (u > 0) {
            text = std::to_string(u % 60) + "m" + text;
            u /= 60;
            if (u > 0) text = std::to_string(u) + "h" + text;
        }
    }
    return neg ? "-" + text : text;
}

// Go's %v of a float: the shortest text that reads back, in exponent form when the exponent is
// below -4 or at least 6 (1e+06, 1.5e-05), plain otherwise (100000, 0.0001).
std::string float_text(double v, bool single) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // to_chars given a format but no precision writes the shortest digits that read back. A float
    // goes through the float overload, so 0.1f prints as 0.1 rather than as its double expansion.
    auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                      std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // The exponent is padded to two digits, as Go writes it: 1e6 gives 1e+06.
    if (exp < -4 || exp >= 6) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        text += exp < 0 ? "e-" : "e+";
        std::string e_digits = std::to_string(std::abs(exp));
        if (e_digits.size() < 2) e_digits.insert(0, "0");
        return text + e_digits;
    }
    // A negative exponent puts -exp-1 zeros after the point: 1.5e-03 has the digits 15 and gives
    // 0.0015.
    if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    // Otherwise the point goes after exp+1 digits, and zeros fill out whole numbers: 2.5e+02 gives
    // 250, and 2.5e+00 gives 2.5.
    size_t point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0');
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

}  // namespace

void write_bool(std::string& out, bool v, const FormatSpec& spec) {
    std::string_view text = v ? "true" : "false";
    if (spec.verb == 'v' || spec.verb == 't') {
        pad(out, text, spec);
    } else {
        bad_verb(out, text, spec);
    }
}

void write_int(std::string& out, bool negative, unsigned long long magnitude,
               const FormatSpec& spec) {
    std::string text = negative ? "-" : "";
    // lead counts the sign and the 0x prefix, so that '0' padding goes after them: %#06x of 255
    // gives 0x00ff.
    size_t lead = text.size();
    char buf[32];
    if (spec.verb == 'x') {
        if (spec.sharp) {
            text += "0x";
            lead += 2;
        }
        auto res = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
        text.append(buf, res.ptr);
        pad(out, text, spec, lead);
        return;
    }
    // The decimal digits are made before the verb is checked, so a misused verb still shows the
    // number: %s of 5 gives %!s(5).
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
    text.append(buf, res.ptr);
    if (spec.verb == 'v' || spec.verb == 'd') {
        pad(out, text, spec, lead);
    } else {
        bad_verb(out, text, spec);
    }
}

void write_float(std::string& out, double v, bool single, const FormatSpec& spec) {
    std::string text = float_text(v, single);
    if (spec.verb == 'v') {
        // Passing the position of a leading '-' or '+' (as in +Inf) as lead puts zero padding
        // after the sign.
        pad(out, text, spec, text[0] == '-' || text[0] == '+' ? 1 : 0);
    } else {
        bad_verb(out, text, spec);
    }
}

void write_text(std::string& out, std::string_view v, const FormatSpec& spec) {
    switch (spec.verb) {
        case 'v':
        case 's':
            pad(out, v, spec);
            break;
        case 'q':
            pad(out, quote(v), spec);
            break;
        default:
            bad_verb(out, v, spec);
    }
}

void write_error(std::string& out, const Error& e, const FormatSpec& spec) {
    if (e) {
        // %w prints like %v. Other verbs pass through unchanged, so %q quotes the message and an
        // unsuitable verb is reported with the message text.
        FormatSpec as_text = spec;
        if (as_text.verb == 'w') as_text.verb = 'v';
        write_text(out, e.message(), as_text);
    } else {
        write_nil(out, spec);
    }
}

void write_duration(std::string& out, std::chrono::nanoseconds d, const FormatSpec& spec) {
    std::string text = duration_text(d.count());
    if (spec.verb == 'v' || spec.verb == 's') {
        pad(out, text, spec);
    } else {
        bad_verb(out, text, spec);
    }
}

void write_nil(std::string& out, const FormatSpec& spec) {
    if (spec.verb == 'v') {
        pad(out, "<nil>", spec);
    } else {
        bad_verb(out, "<nil>", spec);
    }
}

std::string vformat(std::string_view fmt, std::span<const Arg> args, Error* cause) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    bool have_cause = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        FormatSpec spec;
        size_t j = i + 1;
        // Flags may repeat and come in any order. The first byte after the flags and width is
        // taken as the verb, whatever it is; writers that do not know it write %!z(...) or the
        // like.
        for (; j < fmt.size(); ++j) {
            char c = fmt[j];
            if (c == '+') {
                spec.plus = true;
            } else if (c == '#') {
                spec.sharp = true;
            } else if (c == '-') {
                spec.minus = true;
            } else if (c == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) {
            spec.width = spec.width * 10 + (fmt[j] - '0');
        }
        // A % followed only by flags or a width up to the end stops formatting here, so every
        // argument not yet used goes to the EXTRA list.
        if (j == fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        spec.verb = fmt[j];
        i = j;
        // %% uses no argument, even when it has flags: %5% still writes a single %.
        if (spec.verb == '%') {
            out += '%';
            continue;
        }
        // A missing argument does not stop the scan; every later verb also reports MISSING.
        if (next == args.size()) {
            out += "%!";
            out += spec.verb;
            out += "(MISSING)";
            continue;
        }
        const Arg& arg = args[next++];
        // Only the first %w that is given an Error becomes the cause; a later one is only printed.
        // A %w given some other type goes to that type's writer, which does not know the verb.
        if (spec.verb == 'w' && cause != nullptr && arg.error != nullptr && !have_cause) {
            *cause = *arg.error;
            have_cause = true;
        }
        arg.write(out, arg.value, spec);
    }
    // Extra arguments print in their default form, separated by commas: format("a", 1, "b") gives
    // a%!(EXTRA 1, b).
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            args[k].write(out, args[k].value, FormatSpec{});
        }
        out += ')';
    }
    return out;
}

}  // namespace orso::format_detail

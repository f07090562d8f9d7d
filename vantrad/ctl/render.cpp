/*
 * Turns the status document from statusDocument into text: renderStatus takes the document's own
 * time as now, then writes each interface and its peers through a writer that collects the output,
 * adds colour escapes only when asked and prints times as ages against that now. Every string
 * taken from the document passes through plain() before it is printed. Missing values show as -,
 * never, no session or (none).
 */
#include "render.h"

#include <cstdio>
#include <string_view>

#include "status.h"
#include "orso/format.h"
#include "orso/time.h"

namespace vantra::ctl {

namespace {

using rpc::Json;

// The colours `wg show` uses: interface names green, peers yellow, labels bold.
constexpr std::string_view bold = "1", green = "32", yellow = "33", red = "31", boldGreen = "1;32",
                           boldYellow = "1;33";

class writer {
  public:
    writer(bool colour, orso::Time now) : colour_(colour), now_(now) {}

    std::string paint(std::string_view text, std::string_view sgr) const {
        if (!colour_) return std::string(text);
        // The text is followed by a reset, so a colour never carries into the next field.
        return orso::format("\x1b[%sm%s\x1b[0m", sgr, text);
    }
    void line(std::string_view indent, std::string_view label, std::string_view value) {
        out_ += orso::format("%s%s %s\n", indent, paint(std::string(label) + ":", bold), value);
    }
    // "3s ago" for a time of the document; "unknown" when it is not one.
    std::string ago(const Json& when) const {
        orso::Time t;
        // A zero time counts as none. With now at 10:00:07 and the time at 09:58:00 the difference
        // is 127 s, shown as 2m 7s ago; a time after now shows as 0s through formatAge.
        if (!when.is_string() || !orso::parse_rfc3339nano(when.get<std::string>(), t) ||
            t.is_zero()) {
            return "unknown";
        }
        auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now_.instant() - t.instant());
        return formatAge(seconds.count()) + " ago";
    }
    void raw(std::string_view text) { out_ += text; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    bool colour_;
    orso::Time now_;
};

// The text with every control character, C1 ones in UTF-8 included, shown as '?': names, errors
// and endpoints come from the controller and the kernel, and must not reach the operator's
// terminal as escape sequences.
std::string plain(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        auto next = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        // 0xc2 followed by 0x80 to 0x9f is the UTF-8 form of a C1 control such as U+009B; both
        // bytes become a single '?'. Other bytes of multibyte characters pass unchanged.
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            out += '?';
            ++i;
        } else {
            out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

// A text of the document, shown plain; "-" for null.
std::string text(const Json& v) {
    return v.is_string() ? plain(v.get_ref<const std::string&>()) : std::string("-");
}

// A number of the document as text; "-" for null.
std::string number(const Json& v, const char* format = "%d") {
    // Only integers are formatted; with "%#x" a fwmark of 459 shows as 0x1cb.
    return v.is_number_integer() ? orso::format(format, v.get<long long>()) : std::string("-");
}

std::string healthText(const writer& w, const Json& health) {
    std::string shown;
    for (const char* flag : HealthFlags) {
        // Every flag is a boolean in a document from statusDocument, which turns a missing flag
        // into false.
        bool ok = health[flag].get<bool>();
        shown += orso::format("%s=%s ", flag, w.paint(ok ? "yes" : "NO", ok ? green : red));
    }
    return shown + "(checked " + w.ago(health["last_probe"]) + ")";
}

void interfaceLines(writer& w, const std::string& name, const Json& s) {
    w.raw(w.paint("interface:", boldGreen) + " " + w.paint(plain(name), green) + "\n");
    std::string link = text(s["link"]);
    w.line("  ", "link", w.paint(link, link == "up" ? green : red));
    w.line("  ", "listening port", number(s["listen_port"]));
    w.line("  ", "fwmark", number(s["fwmark"], "%#x"));
    const Json& plan = s["plan"];
    const Json& health = s["health"];
    // planAndHealth sets plan and health to null together, so without health there is no plan to
    // show either.
    if (health.is_null()) {
        w.line("  ", "policy", "not checked yet");
    } else {
        w.line("  ", "policy",
               orso::format("source %s, table %s, fwmark %s, rule priority %s",
                            text(plan["source_if"]), number(plan["table_id"]),
                            number(plan["fwmark"], "%#x"), number(plan["rule_priority"])));
        w.line("  ", "health", healthText(w, health));
        // last_error is a string here, empty when the daemon gave none.
        if (!health["last_error"].get_ref<const std::string&>().empty()) {
            w.line("  ", "last error", w.paint(text(health["last_error"]), red));
        }
    }
    if (s["kernel_error"].is_string()) {
        w.line("  ", "kernel", w.paint(text(s["kernel_error"]), red));
    }
    for (const auto& [peer, p] : s["peers"].items()) {
        w.raw("\n" + w.paint("peer:", boldYellow) + " " + w.paint(plain(peer), yellow) + "\n");
        w.line("  ", "public key", text(p["public_key"]));
        w.line("  ", "endpoint", text(p["endpoint"]));
        w.line(
            "  ", "latest handshake",
            p["latest_handshake"].is_null() ? std::string("never") : w.ago(p["latest_handshake"]));
        // rx_bytes and tx_bytes are set together from the live device peer; without one both are
        // null and no transfer line is printed.
        if (p["rx_bytes"].is_number_unsigned()) {
            w.line("  ", "transfer",
                   formatBytes(p["rx_bytes"].get<unsigned long long>()) + " received, " +
                       formatBytes(p["tx_bytes"].get<unsigned long long>()) + " sent");
        }
        const Json& bfd = p["bfd"];
        if (bfd.is_null()) {
            w.line("  ", "bfd", "no session");
        } else {
            std::string state = text(bfd["state"]);
            w.line("  ", "bfd",
                   orso::format("%s (%s) since %s", w.paint(state, state == "up" ? green : red),
                                text(bfd["remote"]), w.ago(bfd["since"])));
        }
        std::string ips;
        for (const Json& a : p["allowed_ips"]) {
            std::string route = text(a["route"]);
            if (!ips.empty()) ips += ", ";
            ips += orso::format("%s (%s)", text(a["cidr"]),
                                w.paint(route, route == "installed" ? green : red));
        }
        w.line("  ", "allowed ips", ips.empty() ? std::string("(none)") : ips);
    }
}

}  // namespace

std::string formatAge(long long seconds) {
    // Negative ages, times ahead of now, show as 0s. Each form keeps the two largest units and
    // drops the rest without rounding: 7199 s is 1h 59m.
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return orso::format("%ds", seconds);
    if (seconds < 3600) return orso::format("%dm %ds", seconds / 60, seconds % 60);
    if (seconds < 86400) return orso::format("%dh %dm", seconds / 3600, seconds % 3600 / 60);
    return orso::format("%dd %dh", seconds / 86400, seconds % 86400 / 3600);
}

std::string formatBytes(unsigned long long bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return orso::format("%d B", bytes);
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    // Divides by 1024 until the value is below 1024 or TiB is reached, so 4412 B is 4.308 KiB,
    // printed 4.31 KiB; larger amounts stay in TiB.
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %s", v, units[u]);
    return buf;
}

std::string renderStatus(const Json& doc, bool colour) {
    orso::Time now;
    // An unreadable time falls back to the clock, so the ages still have a reference.
    if (!orso::parse_rfc3339nano(doc["time"].get<std::string>(), now)) now = orso::Time::now();
    writer w(colour, now);
    bool first = true;
    for (const auto& [name, s] : doc["interfaces"].items()) {
        // A blank line separates interfaces.
        if (!first) w.raw("\n");
        first = false;
        interfaceLines(w, name, s);
    }
    return w.take();
}

}  // namespace vantra::ctl

"""The two-router overlay as a person reads it: per router and interface the peers with their
endpoint, handshake age and BFD state, the routes through the interface, the health flags and the
last acknowledgement the dev controller received (routersim.product_view shows it)."""

import datetime
import time

from routersim import overlay

def age(seconds):
    return "%ds ago" % max(0, int(seconds))


def timestamp(text):
    """Seconds since the epoch of an RFC 3339 UTC time; the fraction may have up to nine digits."""
    whole, _, rest = text.rstrip("Z").partition(".")
    stamp = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc).timestamp()
    return stamp + (float("0." + rest) if rest else 0)


def collect(lab):
    """Everything the view shows, read now."""
    sites = []
    for site in lab.sites:
        r = site.router
        sites.append({
            "name": site.name, "node": r.name, "underlay": site.underlay_ip, "mac": site.mac,
            "wg": overlay.attempt(lambda: overlay.wg_dump(r)),
            "routes": overlay.attempt(lambda: overlay.ip_json(r, "route", "show", "dev", overlay.IFNAME)),
            "health": overlay.attempt(lambda: overlay.health(r)),
            "ack": overlay.attempt(lambda: lab.controller.last_ack(site.mac)),
            "peers": {site.peer.public_key: site.peer.name},
        })
    return {"time": time.time(), "controller": lab.controller.url, "sites": sites}


def _ack_line(ack, now):
    value, error = ack
    if error:
        return "last ack: (%s)" % error
    if value is None:
        return "last ack: none yet"
    entry, body = value
    outcome = "ok" if body.get("success") else "FAILED: %s" % body.get("error", "")
    return "last ack: %s msg_id=%s %s, %s" % (entry["event"], body.get("msg_id", ""), outcome,
                                              age(now - timestamp(entry["time"])))


def header_line(s):
    return "%s  node %s  wan %s  mac %s" % (s["name"], s["node"], s["underlay"], s["mac"])


def overlay_lines(s, now):
    """The site's overlay: the last ack, then per interface its health, plan, peers and routes."""
    lines = ["  " + _ack_line(s["ack"], now)]
    device, wg_error = s["wg"]
    health, health_error = s["health"]
    routes, routes_error = s["routes"]
    record = ((health or {}).get("observed") or {}).get("interfaces", {}).get(overlay.IFNAME)
    bfd = ((health or {}).get("bfd") or {}).get(overlay.IFNAME) or {}
    if device is None:
        lines.append("  %s: no device%s" % (overlay.IFNAME, " (%s)" % wg_error if wg_error else ""))
    else:
        lines.append("  %s: listen port %d, fwmark %s" % (overlay.IFNAME, device["listen_port"], device["fwmark"]))
    if health_error:
        lines.append("    health: (%s)" % health_error)
    elif record is None:
        lines.append("    health: not observed yet")
    else:
        flags = "  ".join("%s=%s" % (f, "yes" if record.get(f) else "NO") for f in overlay.HEALTH_FLAGS)
        lines.append("    health: %s" % flags)
        lines.append("    plan: source %s, table %s, fwmark %s, rule priority %s; probed %s%s" % (
            record.get("source_if"), record.get("table_id"), record.get("fwmark"), record.get("rule_priority"),
            age(now - timestamp(record["last_probe"])),
            "; last error: %s" % record["last_error"] if record.get("last_error") else ""))
    for p in (device or {}).get("peers", []):
        name = s["peers"].get(p["public_key"], p["public_key"][:8] + "...")
        session = bfd.get(name)
        handshake = age(now - p["latest_handshake"]) if p["latest_handshake"] else "never"
        lines.append("    peer %-4s endpoint %s  handshake %s  rx %d B  tx %d B  bfd %s" % (
            name, p["endpoint"], handshake, p["rx"], p["tx"],
            "%s (%s)" % (session["state"], session["remote"]) if session else "-"))
        lines.append("      allowed ips %s" % ", ".join(p["allowed_ips"]))
    if routes_error:
        lines.append("    routes: (%s)" % routes_error)
    else:
        shown = ["%s%s" % (r["dst"], " metric %d" % r["metric"] if "metric" in r else "") for r in routes]
        lines.append("    routes via %s: %s" % (overlay.IFNAME, ", ".join(shown) if shown else "none"))
    return lines


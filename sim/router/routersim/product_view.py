"""The whole product as a person reads it (routersim.product collects it): per router its
enrollment, MQTT session, the age of its latest telemetry per topic, the last command and its
answer, the overlay daemon's settings, then its overlay (routersim.overlay_view)."""

import time

from routersim import overlay_view
from routersim.overlay_view import age

# Answers of the bulk configuration command: started, failed, done.
RESPONSE_CODES = {"701": "started", "703": "failed", "704": "done"}
# Long lines are wrapped to this width (without the indentation).
WIDTH = 100


def _failed(error):
    return "(%s)" % error


def _enrollment_line(value, error, now):
    if error:
        return "enrolled: " + _failed(error)
    if value is None:
        return "enrolled: not yet"
    issued = ", certificate issued %s" % age(now - value["issued"]) if value["issued"] else ""
    return "enrolled: tenant %s, broker %s%s" % (value["tenant"], value["broker"], issued)


def _session_line(value, error, now):
    if error:
        return "mqtt: " + _failed(error)
    connected, since = value
    if since is None:
        return "mqtt: not connected"
    return "mqtt: %s since %s (%s)" % ("connected" if connected else "DISCONNECTED",
                                      time.strftime("%H:%M:%S", time.localtime(since)), age(now - since))


def _telemetry_lines(value, error, now):
    if error:
        return ["telemetry: " + _failed(error)]
    if not value:
        return ["telemetry: none yet"]
    lines = ["telemetry, age of the latest per topic:"]
    for i, (name, at) in enumerate(value.items()):
        item = "%s %ds%s" % (name, max(0, int(now - at)), "," if i < len(value) - 1 else "")
        if len(lines[-1]) + 1 + len(item) > WIDTH:
            lines.append("  " + item)
        else:
            lines[-1] += " " + item
    return lines


def _answer(payload):
    code = str(payload.get("response_code"))
    text = "%s %s" % (code, RESPONSE_CODES.get(code, "?"))
    results = payload.get("result_data")
    if results:
        text += ": " + " | ".join(str(r.get("result", "")).strip() for r in results if isinstance(r, dict))
    return text


def _command_line(value, error, now):
    if error:
        return "last command: " + _failed(error)
    if value is None:
        return "last command: none yet"
    line = "last command: %s %s %r sent %s" % (value["command"], value["request_id"], value["line"],
                                               age(now - value["time"]))
    if not value["answers"]:
        return line + ", no answer yet"
    at, payload = value["answers"][-1]
    return line + ", answered %.1f s later: %s" % (max(0.0, at - value["time"]), _answer(payload))


def _settings_line(value, error):
    if error:
        return "vantra_conf: " + _failed(error)
    return "vantra_conf: %s" % ("sio_url %s applied" % value if value else "not applied")


def site_lines(s, now):
    fleet = s["fleet"]
    lines = [_enrollment_line(*fleet["enrollment"], now), _session_line(*fleet["session"], now),
             *_telemetry_lines(*fleet["telemetry"], now), _command_line(*fleet["command"], now),
             _settings_line(*fleet["vantra_conf"])]
    return [overlay_view.header_line(s)] + ["  " + line for line in lines] + overlay_view.overlay_lines(s, now)


def render(snapshot):
    now = snapshot["time"]
    lines = ["orso demo  %s UTC   dev controller: sio %s  api %s  mqtt %s" % (
        time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(now)), snapshot["controller"], snapshot["api"],
        snapshot["mqtt"]), ""]
    for s in snapshot["sites"]:
        lines += site_lines(s, now) + [""]
    return "\n".join(lines)

// Sink that hands each message to the system log under the process's ident.
#include <syslog.h>

#include <cstring>

#include "orsolog_internal.h"

namespace {

char ident[64] = "orso-logger";

const int kPriorities[] = {LOG_DEBUG, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT};

// Opened and closed per message so that a new ident applies from the next message on.
void syslog_callback(log_Event* ev) {
    openlog(ident, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
    char msg[1024];
    vsnprintf(msg, sizeof msg, ev->fmt, ev->ap);
    syslog(kPriorities[ev->level], "%s", msg);
    closelog();
}

}  // namespace

ORSOLOG_API int log_add_syslog(int level) {
    return log_add_callback(syslog_callback, nullptr, level);
}

ORSOLOG_API void log_set_ident(const char* name) {
    if (!name || !*name) return;
    size_t len = strnlen(name, sizeof ident - 1);
    memcpy(ident, name, len);
    ident[len] = '\0';
}

/* Levelled logging to standard error, files, the system log and custom sinks. */
#ifndef ORSOLOG_H
#define ORSOLOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record handed to every sink; field order is part of the ABI. */
typedef struct {
    va_list ap;
    const char* fmt;
    const char* file;
    struct tm* time;
    void* udata;
    int line;
    int level;
} log_Event;

typedef void (*log_LogFn)(log_Event* ev);
typedef void (*log_LockFn)(bool lock, void* udata);

/* Not LOG_INFO and friends: those are <syslog.h> macros. */
enum { ORSOLOG_TRACE, ORSOLOG_DEBUG, ORSOLOG_INFO, ORSOLOG_WARN, ORSOLOG_ERROR, ORSOLOG_FATAL };

#define log_trace(...) log_log(ORSOLOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(ORSOLOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...) log_log(ORSOLOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...) log_log(ORSOLOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(ORSOLOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_log(ORSOLOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)

/* "TRACE" .. "FATAL", or "UNKNOWN" for any other value. */
const char* log_level_string(int level);
/* fn(true, udata) is called before a line is written and fn(false, udata) after. */
void log_set_lock(log_LockFn fn, void* udata);
/* Lowest level written to standard error. */
void log_set_level(int level);
/* Stops output to standard error; sinks still receive every event. */
void log_set_quiet(bool enable);

/* Sinks receive events of their level and above, in registration order.
 * Each returns 0, or -1 when all 32 sink slots are taken. */
int log_add_callback(log_LogFn fn, void* udata, int level);
int log_add_fp(FILE* fp, int level);
int log_add_syslog(int level);
/* Name the syslog sink logs under (at most 63 characters kept); null or "" is ignored. */
void log_set_ident(const char* ident);

/* Levels outside ORSOLOG_TRACE..ORSOLOG_FATAL are dropped without taking the lock. */
void log_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif

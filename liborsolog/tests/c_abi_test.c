/* Uses the library from C: the event record, level names and the file sink. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orsolog.h"

/* Failed CHECKs are counted rather than aborting, so one run reports every failure. */
static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stdout, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* Copy of one event as the callback saw it; the message is formatted inside the callback because
   log_log ends each sink's va_list copy once the sink returns. */
struct seen {
    int calls;
    char message[256];
    char file[64];
    int line;
    int level;
    void* udata;
    int year;
};

static void remember(log_Event* ev) {
    struct seen* s = ev->udata;
    s->calls++;
    vsnprintf(s->message, sizeof s->message, ev->fmt, ev->ap);
    snprintf(s->file, sizeof s->file, "%s", ev->file);
    s->line = ev->line;
    s->level = ev->level;
    s->udata = ev->udata;
    /* tm_year counts years from 1900; keeping it is enough to show ev->time points at a filled-in
       local time. */
    s->year = ev->time->tm_year;
}

int main(void) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (int i = 0; i < 6; i++) CHECK(strcmp(log_level_string(i), names[i]) == 0);
    CHECK(strcmp(log_level_string(6), "UNKNOWN") == 0);
    CHECK(strcmp(log_level_string(-1), "UNKNOWN") == 0);

    struct seen s = {0};
    FILE* out = tmpfile();
    CHECK(out != NULL);
    CHECK(log_add_callback(remember, &s, ORSOLOG_DEBUG) == 0);
    CHECK(log_add_fp(out, ORSOLOG_INFO) == 0);
    /* Quiet keeps these lines off standard error; both sinks still receive events at or above
       their own level. */
    log_set_quiet(true);

    log_debug("from %s, %d items", "c", 3);
    /* log_debug passes the __LINE__ of its own call, so the expected value is the line just above. */
    const int debug_line = __LINE__ - 1;
    CHECK(s.calls == 1);
    CHECK(strcmp(s.message, "from c, 3 items") == 0);
    CHECK(strcmp(s.file, __FILE__) == 0);
    CHECK(s.line == debug_line);
    CHECK(s.level == ORSOLOG_DEBUG);
    CHECK(s.udata == &s);
    CHECK(s.year >= 124);

    log_log(ORSOLOG_ERROR, "c.c", 5, "code %d", 42);
    CHECK(s.calls == 2);
    CHECK(strcmp(s.message, "code 42") == 0);

    /* The DEBUG line is below the file sink's minimum; only the ERROR line is there. */
    char line[256] = "";
    rewind(out);
    CHECK(fgets(line, sizeof line, out) != NULL);
    int year, month, day, hour, minute, second, stamp_len = 0;
    /* %n stores how many characters the six fields took; a full date and time is 19, so the level
       must follow right after. */
    CHECK(sscanf(line, "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                 &stamp_len) == 6);
    CHECK(stamp_len == 19 && strcmp(line + stamp_len, " ERROR c.c:5: code 42\n") == 0);
    CHECK(fgets(line, sizeof line, out) == NULL);
    fclose(out);

    if (failures) fprintf(stdout, "%d check(s) failed\n", failures);
    return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}

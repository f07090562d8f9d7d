// Sink that appends each line, with date and time, to an open stream.
#include <ctime>

#include "orsolog_internal.h"

namespace {

void file_callback(log_Event* ev) {
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", ev->time);
    orsolog::write_line(static_cast<FILE*>(ev->udata), stamp, ev->level, ev->file, ev->line,
                        ev->fmt, ev->ap);
}

}  // namespace

ORSOLOG_API int log_add_fp(FILE* fp, int level) {
    return log_add_callback(file_callback, fp, level);
}

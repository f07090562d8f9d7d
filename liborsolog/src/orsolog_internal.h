// Shared by the library's translation units; not installed.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "orsolog.h"

// The library is built with hidden visibility; this marks the public entry points.
#define ORSOLOG_API extern "C" __attribute__((visibility("default")))

namespace orsolog {

// Writes "<stamp> <LEVEL> <file>:<line>: <message>\n" and flushes, the layout shared by
// standard error and file sinks.
void write_line(FILE* out, const char* stamp, int level, const char* file, int line,
                const char* fmt, va_list ap) __attribute__((format(printf, 6, 0)));

}  // namespace orsolog

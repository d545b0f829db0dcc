// Standard output as a stream of the program's own (glibc's fopencookie): every print goes to a
// function that decides what reaches file descriptor 1.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace lnx {

// Takes `size` bytes; returns `size` when they are dealt with, 0 on a failure (never negative:
// stdio would take that as a count and put stray bytes into what follows).
typedef ssize_t (*StdoutWriter)(const char* data, size_t size);

// Makes `stdout` an unbuffered stream that hands each print to `writer` before it returns, as a
// console takes it, so nothing printed is lost when a signal ends the run. False when the stream
// cannot be made; stdout then stays as it was.
bool ReplaceStdout(StdoutWriter writer);

}  // namespace lnx

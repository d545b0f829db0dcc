/*
 * Routes stdout to a writer function through a glibc cookie stream. The function pointer itself is
 * the cookie, so WriteThrough needs no other state.
 */
#include "gnu/stdout_stream.h"

#include <stdio.h>

namespace lnx {

namespace {
ssize_t WriteThrough(void* cookie, const char* data, size_t size) {
  return reinterpret_cast<StdoutWriter>(cookie)(data, size);
}
}  // namespace

bool ReplaceStdout(StdoutWriter writer) {
  cookie_io_functions_t io = {nullptr, WriteThrough, nullptr, nullptr};
  FILE* f = fopencookie(reinterpret_cast<void*>(writer), "w", io);
  if (f == nullptr) return false;
  setvbuf(f, nullptr, _IONBF, 0);
  stdout = f;
  return true;
}

}  // namespace lnx

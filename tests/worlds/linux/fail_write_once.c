/* A preload for one case of the Linux suite: the N-th write(2) to standard output
 * (SCANFW_FAIL_WRITE_NTH, from 1) fails with EIO, as a terminal that is going away or a full
 * device may fail one; every other write goes through. Test equipment only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void*, size_t);
static long writes_seen;

ssize_t write(int fd, const void* data, size_t size) {
  if (real_write == NULL)
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd == STDOUT_FILENO) {
    const char* nth = getenv("SCANFW_FAIL_WRITE_NTH");
    if (nth != NULL && __atomic_add_fetch(&writes_seen, 1, __ATOMIC_SEQ_CST) == atol(nth)) {
      errno = EIO;
      return -1;
    }
  }
  return real_write(fd, data, size);
}

/* A preload for cases of the Linux suite: the N-th write(2) to one descriptor
 * (SCANFW_FAIL_WRITE_NTH, from 1; the descriptor SCANFW_FAIL_WRITE_FD, standard output unless
 * set) fails with EIO, as a terminal that is going away or a full device may fail one; with
 * SCANFW_FAIL_WRITE_SHORT set it is short instead, taking only the first half of its bytes, as
 * a pipe or a terminal may take part of a write. Every other write goes through. Test equipment
 * only. */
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
  const char* which = getenv("SCANFW_FAIL_WRITE_FD");
  if (fd == (which != NULL ? atoi(which) : STDOUT_FILENO)) {
    const char* nth = getenv("SCANFW_FAIL_WRITE_NTH");
    if (nth != NULL && __atomic_add_fetch(&writes_seen, 1, __ATOMIC_SEQ_CST) == atol(nth)) {
      if (getenv("SCANFW_FAIL_WRITE_SHORT") != NULL && size > 1)
        return real_write(fd, data, size / 2);
      errno = EIO;
      return -1;
    }
  }
  return real_write(fd, data, size);
}

/* A bare libusb program making the transfers of one update and nothing else: the ready query
 * until the scanner is ready, the firmware write, the image in one bulk transfer, the progress
 * query while the burn goes on. No pauses, no messages beyond a summary. It measures what the
 * updater costs beside it, and shows that the umockdev world answers libusb as a scanner does.
 *
 *   bare_update VID:PID IMAGE_FILE
 *
 * Exit status 0 when the scanner reports the burn done, 1 otherwise, 2 for bad arguments. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libusb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "protocol.h"

/* Time limits in milliseconds for each bulk transfer, not for a whole loop: every command or reply
   gets 5 seconds, the image 30. */
enum { kCommandMs = 5000, kImageMs = 30000 };

/* Seconds on the monotonic clock, whose origin is arbitrary, so only the difference of two calls
   means anything; setting the wall clock does not disturb it. */
static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* The first interface of class vendor-specific or still image with a bulk OUT and a bulk IN. */
static int FindInterface(libusb_device* dev, int* iface, unsigned char* out, unsigned char* in) {
  struct libusb_config_descriptor* config;
  /* A device without an active configuration counts as no match, and there is no descriptor to
     free yet. */
  if (libusb_get_active_config_descriptor(dev, &config) != 0) return 0;
  int found = 0;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const struct libusb_interface_descriptor* alt = &config->interface[i].altsetting[0];
    if (alt->bInterfaceClass != 0xFF && alt->bInterfaceClass != 6) continue;
    unsigned char o = 0, n = 0;
    for (int e = 0; e < alt->bNumEndpoints; ++e) {
      const struct libusb_endpoint_descriptor* ep = &alt->endpoint[e];
      if ((ep->bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      /* Bit 7 of an endpoint address is the direction: 0x81 is IN, 0x02 is OUT. The first of each
         is kept, and 0 can mean "none yet" because endpoint 0 is the control endpoint, never a
         bulk one. */
      if (ep->bEndpointAddress & 0x80) {
        if (!n) n = ep->bEndpointAddress;
      } else if (!o) {
        o = ep->bEndpointAddress;
      }
    }
    /* The caller's values are written only when both directions exist, so a half-suitable
       interface leaves them alone. */
    if (o && n) {
      *iface = alt->bInterfaceNumber;
      *out = o;
      *in = n;
      found = 1;
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

/* Sends one command and reads its reply. A failed or short transfer gives -1, which no state can
   equal, since two bytes yield 0 to 65535. */
static int Exchange(libusb_device_handle* h, unsigned char out, unsigned char in,
                    const unsigned char* command, unsigned char* reply) {
  int moved = 0;
  if (libusb_bulk_transfer(h, out, (unsigned char*)command, SCANNER_COMMAND_LENGTH, &moved,
                           kCommandMs) != 0 ||
      moved != SCANNER_COMMAND_LENGTH)
    return -1;
  if (libusb_bulk_transfer(h, in, reply, SCANNER_REPLY_LENGTH, &moved, kCommandMs) != 0 ||
      moved != SCANNER_REPLY_LENGTH)
    return -1;
  /* Low byte first: bytes 07 01 give 0x0107, or 263. */
  return reply[SCANNER_STATE_OFFSET] | reply[SCANNER_STATE_OFFSET + 1] << 8;
}

int main(int argc, char** argv) {
  unsigned vid, pid;
  if (argc != 3 || sscanf(argv[1], "%x:%x", &vid, &pid) != 2) {
    fprintf(stderr, "usage: bare_update VID:PID IMAGE_FILE\n");
    return 2;
  }
  int fd = open(argv[2], O_RDONLY);
  struct stat st;
  /* An empty file cannot be mapped, and the command block carries the length in 32 bits. */
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 0xFFFFFFFFLL) {
    fprintf(stderr, "bare_update: cannot read %s\n", argv[2]);
    return 2;
  }
  const uint32_t length = (uint32_t)st.st_size;
  unsigned char* image = mmap(NULL, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (image == MAP_FAILED) return 2;

  const double start = Now();
  libusb_context* ctx;
  if (libusb_init(&ctx) != 0) return 1;
  libusb_device** list;
  ssize_t count = libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = NULL;
  int iface = -1;
  unsigned char out = 0, in = 0;
  /* A matching device that fails to open leaves the handle NULL, so the search goes on to the next
     one. */
  for (ssize_t i = 0; i < count && !h; ++i) {
    struct libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid ||
        !FindInterface(list[i], &iface, &out, &in))
      continue;
    if (libusb_open(list[i], &h) != 0) h = NULL;
  }
  /* The open handle holds its own reference to the device, so dropping the list's references does
     not invalidate it. */
  libusb_free_device_list(list, 1);
  int result = 1;
  if (!h) {
    fprintf(stderr, "bare_update: no scanner %04x:%04x\n", vid, pid);
    goto end;
  }
  /* Must come before the claim: libusb then detaches a kernel driver when claiming and reattaches
     it on release. */
  libusb_set_auto_detach_kernel_driver(h, 1);
  if (libusb_claim_interface(h, iface) != 0) {
    fprintf(stderr, "bare_update: cannot claim interface %d\n", iface);
    goto close;
  }
  unsigned char reply[SCANNER_REPLY_LENGTH];
  unsigned char ready[SCANNER_COMMAND_LENGTH], write[SCANNER_COMMAND_LENGTH],
      progress[SCANNER_COMMAND_LENGTH];
  scanner_command_block(ready, SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY, 0, 0);
  scanner_command_block(write, SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
                        SCANNER_FIRMWARE_WRITE_ARGUMENT, length);
  scanner_command_block(progress, SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS, 0, 0);
  int state, exchanges = 0;
  /* Any state other than the two ready ones repeats the query at once; a failed exchange ends the
     loop with -1. */
  do {
    state = Exchange(h, out, in, ready, reply);
    ++exchanges;
  } while (state != SCANNER_STATE_READY && state != SCANNER_STATE_READY_TOO && state >= 0);
  if (state < 0) goto release;
  /* Announces the image length before the data goes out; of the reply, only a failure matters
     here, not its state. */
  if (Exchange(h, out, in, write, reply) < 0) goto release;
  ++exchanges;
  int moved = 0;
  const double imageStart = Now();
  if (libusb_bulk_transfer(h, out, image, (int)length, &moved, kImageMs) != 0 ||
      (uint32_t)moved != length)
    goto release;
  const double imageSeconds = Now() - imageStart;
  /* Here only the busy state repeats the query. Replies of 7, 7, 0 cost three exchanges and count
     as done; another state or a failed exchange counts as a failed burn. */
  do {
    state = Exchange(h, out, in, progress, reply);
    ++exchanges;
  } while (state == SCANNER_STATE_BUSY);
  result = state == SCANNER_STATE_READY || state == SCANNER_STATE_READY_TOO ? 0 : 1;
  printf("bare_update: %u-byte image in %.1f ms, %d exchanges, %.3f s in all, burn %s\n", length,
         imageSeconds * 1000, exchanges, Now() - start, result == 0 ? "done" : "failed");
/* The labels undo the setup in reverse, and each failure enters at the last step that succeeded,
   with the result still 1. */
release:
  libusb_release_interface(h, iface);
close:
  libusb_close(h);
end:
  libusb_exit(ctx);
  munmap(image, length);
  close(fd);
  return result;
}

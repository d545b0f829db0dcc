/*
 * The scanner as every test world presents it: the simulated machine, the Wine driver (kernel
 * mode) and the umockdev emulator link this one file. It answers the three commands from its
 * plan (the state lists, the last value repeating; the write reply), takes the image after a
 * FirmwareWrite in one transfer or in consecutive pieces, makes the device's own faults, and
 * tells each event as one line of the device log: what it made of the transfer (cmd, reply,
 * read, data, fault, ...), then how the transfer went on the bus (transfer), which is what a
 * capture of the run is written from (tests/kit/scanfw_kit/capture.py).
 *
 * Freestanding C: no allocation, no I/O, nothing of a C library beyond memcpy and memset. The
 * world owns the storage and the plumbing (handles, IRPs, URBs, the clock, files) and reaches
 * the model through the calls below; the model reaches the world only through the hooks in
 * `struct scanner_model`.
 *
 * It shares nothing with the program's own src/core/device: it is the program's independent oracle.
 */
#ifndef SCANFW_SCANNER_MODEL_H
#define SCANFW_SCANNER_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCANNER_MAX_FAULTS 16
#define SCANNER_LINE_ROOM 512

/* The commands the scanner knows, each by its whole block. */
enum scanner_command {
  SCANNER_UNKNOWN = 0,
  SCANNER_READY_QUERY,
  SCANNER_PROGRESS_QUERY,
  SCANNER_FIRMWARE_WRITE,
};

/* The two kinds of transfer; each kind is counted on its own, from 1. */
enum scanner_kind { SCANNER_WRITE = 1, SCANNER_READ = 2 };

/* How a planned transfer goes wrong. Zero, stall, error, nodev and overflow all fail it (the
 * world picks its status from the mode; the log names it); short moves at most `count` bytes;
 * silent never completes. */
enum scanner_fault_mode {
  SCANNER_FAULT_ZERO = 0,
  SCANNER_FAULT_SHORT,
  SCANNER_FAULT_SILENT,
  SCANNER_FAULT_STALL,
  SCANNER_FAULT_ERROR,
  SCANNER_FAULT_NODEV,
  SCANNER_FAULT_OVERFLOW,
};

struct scanner_fault {
  enum scanner_kind kind;
  uint32_t nth; /* the nth transfer of its kind */
  enum scanner_fault_mode mode;
  uint32_t count; /* short: bytes moved at most */
};

/* A list of states: one for each query in turn, the last repeating. The world owns the values. */
struct scanner_states {
  const uint16_t *values;
  uint32_t count;
};

/* The fault plan: what the scanner answers and how it fails. One text encodes it for every
 * world (scanner_plan_read); a world may also fill it in directly. */
struct scanner_plan {
  struct scanner_states ready;    /* default 6 */
  uint16_t write_reply;           /* default 0 */
  struct scanner_states progress; /* default 0 */
  /* From the hold_from-th ProgressQuery on (0: never), burning until the world's `released`
   * says otherwise; the list then goes on where it stopped. */
  uint32_t hold_from;
  uint32_t reply_length; /* every reply at most this long; default SCANNER_REPLY_LENGTH */
  struct scanner_fault faults[SCANNER_MAX_FAULTS];
  uint32_t fault_count;
};

/* One line of the device log, without the time and the line end (the world adds those). */
struct scanner_line {
  char text[SCANNER_LINE_ROOM];
  uint32_t length; /* text[length] is 0 */
};

struct scanner_model {
  struct scanner_plan plan;
  uint32_t device; /* the device number the log names */
  /* Its bulk endpoints, as the transfer lines name them; 0x01 and 0x81 unless the world says. */
  uint8_t out_endpoint, in_endpoint;

  /* The world's hooks; any may be null. */
  void *world;
  void (*log)(void *world, const struct scanner_line *line);
  /* Hold: nonzero once the world lets the burn go on. */
  int (*released)(void *world);
  /* A piece of a data transfer, to keep; nonzero when kept. `first` is nonzero on its first
   * piece. The data line says "kept" when every piece was. */
  int (*keep)(void *world, const uint8_t *piece, uint32_t length, int first);
  /* Set by a world whose writes are the image's pieces as the bus carries them (usbfs URBs, each
   * a whole number of packets, so the scanner cannot see where one ends): each piece gets a data
   * line of its own, with its CRC and its `offset`; the image ends at its announced length or at
   * a short piece. Such a world hands every write with `ends` 0. */
  int pieces;

  /* What happened so far (the world may read it). */
  uint32_t writes, reads, ready_queries, progress_queries;
  uint32_t ready_next, progress_next; /* the index in each list of the next answer */

  /* Internal. */
  int expecting_image;
  uint32_t announced;
  int in_data, data_announced, data_kept;
  uint32_t data_received, data_crc, piece_crc;
  uint8_t data_first, data_last;
  int reply_pending;
  uint16_t reply_state;
  int held, released_seen;
  uint32_t crc_table[256];
};

/* What became of one transfer. */
enum scanner_result {
  SCANNER_MOVED = 0, /* done, `moved` bytes */
  SCANNER_FAILED,    /* failed as planned; `fault` says how */
  SCANNER_SILENT,    /* never completes */
};

enum scanner_took {
  SCANNER_TOOK_NOTHING = 0,
  SCANNER_TOOK_COMMAND,     /* a whole block: `command` says which */
  SCANNER_TOOK_PARTIAL,     /* a cut block, not obeyed */
  SCANNER_TOOK_IMAGE,       /* image bytes after a FirmwareWrite */
  SCANNER_TOOK_UNANNOUNCED, /* data nobody announced */
  SCANNER_TOOK_REPLY,       /* a read */
};

struct scanner_outcome {
  enum scanner_result result;
  enum scanner_fault_mode fault;
  uint32_t moved;
  enum scanner_took took;
  enum scanner_command command;
  int stale; /* a read with no command since the last one: the old state again */
};

/* The default plan, nothing happened yet. */
void scanner_init(struct scanner_model *m);
/* Forgets what happened; keeps the plan and the hooks. */
void scanner_restart(struct scanner_model *m);

/* Reads a plan from its text: clauses split by ';' or a line end, each one of
 *   ready S...   progress S...   write-reply S   hold-from K
 *   fault write|read K zero|short N|silent|stall|error|nodev|overflow
 * numbers decimal or 0x hex. The lists' values go into `room` (`room_count` of them). Clauses
 * not named keep what `plan` holds. Returns 1, or 0 with `*bad_at` the offset of the clause
 * that is not one of these (also for a second fault on one transfer, more than
 * SCANNER_MAX_FAULTS faults, or lists beyond the room). */
int scanner_plan_read(struct scanner_plan *plan, const char *text, uint32_t length, uint16_t *room,
                      uint32_t room_count, uint32_t *bad_at);
/* The default plan. */
void scanner_plan_default(struct scanner_plan *plan);

/* Which command a written block is: the whole block counts. */
enum scanner_command scanner_recognise(const uint8_t *bytes, uint32_t length);
/* The word the log gives it: ready, progress, firmware-write, unknown. */
const char *scanner_command_word(enum scanner_command command);

/* The world hands the model each write to the scanner: a command block, or the image after a
 * FirmwareWrite, whole or piece by piece. `ends` is nonzero when this piece ends the world's
 * transfer (always, where a transfer is one piece); an image ends also at its announced length
 * or at a short piece. Data nobody announced ends with its write.
 *
 * Each write and each read ends with its transfer line, the bus's view of it:
 *   transfer DEV out|in ep=0xEE asked=N moved=M [fault=MODE] bytes=HEX | offset=O [crc=0xC]
 * `asked` is what the world handed over (the room, for a read), `moved` what came of it; a
 * failed or silent transfer names its mode (a short one shows as moved < asked). A command's
 * line has every byte handed over, a read's the bytes it gave; data (the image, or anything
 * nobody announced) has its offset from the start of its data and the CRC-32 of what moved. */
void scanner_write(struct scanner_model *m, const uint8_t *bytes, uint32_t length, int ends,
                   struct scanner_outcome *out);
/* The world asks for the reply into `room` bytes at `buffer`. */
void scanner_read(struct scanner_model *m, uint8_t *buffer, uint32_t room,
                  struct scanner_outcome *out);

/* CRC-32 (the zlib one) continued over more bytes; start from 0. */
uint32_t scanner_crc32(const struct scanner_model *m, uint32_t crc, const uint8_t *bytes,
                       uint32_t length);

/* The log line builder, for the world's own lines as well. */
void scanner_line_begin(struct scanner_line *l, const char *event);
void scanner_line_char(struct scanner_line *l, char c);
void scanner_line_str(struct scanner_line *l, const char *s);
void scanner_line_dec(struct scanner_line *l, uint32_t v);
void scanner_line_hex(struct scanner_line *l, uint32_t v, int width);
void scanner_line_field_dec(struct scanner_line *l, const char *name, uint32_t v);
void scanner_line_field_hex(struct scanner_line *l, const char *name, uint32_t v, int width);
void scanner_line_bytes(struct scanner_line *l, const uint8_t *p, uint32_t n);
/* " ready=6,0 write-reply=0 progress=7,0 hold-from=0": the plan as a start line shows it. */
void scanner_line_plan(struct scanner_line *l, const struct scanner_plan *plan);

/* Where a world without buses of its own puts device NUMBER on USB, for its device lines
 * (" bus=B addr=A"): 120 devices to a bus from address 2, after the root hub's 1. */
void scanner_line_usb_place(struct scanner_line *l, uint32_t number);

#ifdef __cplusplus
}
#endif

#endif

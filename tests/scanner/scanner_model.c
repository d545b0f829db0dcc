/*
 * Plays the scanner's side of the update against a plan and reports each event as a log line.
 * scanner_init has to run first, since it sets the default plan and builds the CRC table;
 * scanner_plan_read may then change the plan from text. scanner_write numbers each write, lets a
 * planned fault stop or shorten it, and then takes it as a command or as data, depending on its
 * length and on whether a FirmwareWrite came before. A command only chooses the state to answer,
 * which stays in the model until scanner_read lays it out as a reply. All of this state sits in
 * struct scanner_model without locking, so calls on one model must not overlap.
 */
#include "scanner_model.h"

#include <string.h>

/* Static, because a default plan points at these lists and does not copy them. With one value
   each, they give the same answer to every query. */
static const uint16_t kDefaultReady[1] = {SCANNER_STATE_READY_TOO};
static const uint16_t kDefaultProgress[1] = {SCANNER_STATE_READY};

/* ---- the log line ---- */

void scanner_line_char(struct scanner_line *l, char c) {
  /* The last byte of the room is kept for the terminator, so a line holds 511 characters and the
     rest is dropped without notice. The text is terminated after every character, so a line is
     usable at any point while it is built. */
  if (l->length < sizeof l->text - 1) l->text[l->length++] = c;
  l->text[l->length] = 0;
}

void scanner_line_str(struct scanner_line *l, const char *s) {
  while (*s) scanner_line_char(l, *s++);
}

void scanner_line_begin(struct scanner_line *l, const char *event) {
  l->length = 0;
  l->text[0] = 0;
  scanner_line_str(l, event);
}

void scanner_line_dec(struct scanner_line *l, uint32_t v) {
  /* Ten digits are enough for the largest value, 4294967295. They come out lowest first and are
     written back in reverse; the do loop runs once even for 0, which therefore prints as "0". */
  char digits[12];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) scanner_line_char(l, digits[--n]);
}

/* Writes exactly `width` digits, with leading zeros, and drops higher digits: 0x1A5 at width 2
   gives "a5". The width may be 8 at most, since the shift has to stay below 32 bits. */
void scanner_line_hex(struct scanner_line *l, uint32_t v, int width) {
  static const char hex[] = "0123456789abcdef";
  int i;
  for (i = width - 1; i >= 0; --i) scanner_line_char(l, hex[(v >> (4 * i)) & 0xF]);
}

void scanner_line_field_dec(struct scanner_line *l, const char *name, uint32_t v) {
  scanner_line_char(l, ' ');
  scanner_line_str(l, name);
  scanner_line_char(l, '=');
  scanner_line_dec(l, v);
}

void scanner_line_field_hex(struct scanner_line *l, const char *name, uint32_t v, int width) {
  scanner_line_char(l, ' ');
  scanner_line_str(l, name);
  scanner_line_str(l, "=0x");
  scanner_line_hex(l, v, width);
}

/* Two digits a byte and no separator, so a long run is cut where the line's room ends. */
void scanner_line_bytes(struct scanner_line *l, const uint8_t *p, uint32_t n) {
  uint32_t i;
  for (i = 0; i < n; ++i) scanner_line_hex(l, p[i], 2);
}

static void line_states(struct scanner_line *l, const char *name, const struct scanner_states *s) {
  uint32_t i;
  scanner_line_char(l, ' ');
  scanner_line_str(l, name);
  scanner_line_char(l, '=');
  /* An empty list leaves just the name and the equals sign. */
  for (i = 0; i < s->count; ++i) {
    if (i) scanner_line_char(l, ',');
    scanner_line_dec(l, s->values[i]);
  }
}

void scanner_line_plan(struct scanner_line *l, const struct scanner_plan *plan) {
  line_states(l, "ready", &plan->ready);
  scanner_line_field_dec(l, "write-reply", plan->write_reply);
  line_states(l, "progress", &plan->progress);
  scanner_line_field_dec(l, "hold-from", plan->hold_from);
}

void scanner_line_usb_place(struct scanner_line *l, uint32_t number) {
  /* Devices count from 0: number 0 is bus 1 address 2, number 119 is bus 1 address 121, and number
     120 starts bus 2 at address 2 again. */
  scanner_line_field_dec(l, "bus", 1 + number / 120);
  scanner_line_field_dec(l, "addr", 2 + number % 120);
}

/* A line about this device: the event and the device number. */
static void begin_device(const struct scanner_model *m, struct scanner_line *l, const char *event) {
  scanner_line_begin(l, event);
  scanner_line_char(l, ' ');
  scanner_line_dec(l, m->device);
}

static void emit(const struct scanner_model *m, const struct scanner_line *l) {
  /* Without a log hook the lines are still built, then dropped; the model behaves the same either
     way. */
  if (m->log) m->log(m->world, l);
}

/* ---- the plan ---- */

static const char *const kModeWords[] = {"zero",  "short", "silent",  "stall",
                                         "error", "nodev", "overflow"};
/* Indexed by enum scanner_kind, whose values start at 1, hence the empty word in front. */
static const char *const kKindWords[] = {"", "write", "read"};

void scanner_plan_default(struct scanner_plan *plan) {
  /* Zeroing already gives the defaults for the rest: write reply 0, no hold and no faults. */
  memset(plan, 0, sizeof *plan);
  plan->ready.values = kDefaultReady;
  plan->ready.count = 1;
  plan->progress.values = kDefaultProgress;
  plan->progress.count = 1;
  plan->reply_length = SCANNER_REPLY_LENGTH;
}

/* A cursor that next_word moves forward. The words it yields point into the plan's text and are
   not terminated, so each travels with its length. */
typedef struct {
  const char *p, *end; /* what is left of the clause */
} words;

/* A comma counts as a blank, so "ready 7,6" and "ready 7 6" read alike. */
static int is_blank(char c) { return c == ' ' || c == '\t' || c == ','; }

/* The next word of the clause into [*w, *w + *n); 0 when there is none. */
static int next_word(words *ws, const char **w, uint32_t *n) {
  while (ws->p < ws->end && is_blank(*ws->p)) ++ws->p;
  if (ws->p == ws->end) return 0;
  *w = ws->p;
  while (ws->p < ws->end && !is_blank(*ws->p)) ++ws->p;
  *n = (uint32_t)(ws->p - *w);
  return 1;
}

/* A shorter `s` stops the loop at its terminator, which matches no character of a word. The final
   test refuses a mere beginning: "read" is not taken for "ready". */
static int word_is(const char *w, uint32_t n, const char *s) {
  uint32_t i;
  for (i = 0; i < n; ++i)
    if (s[i] != w[i]) return 0;
  return s[n] == 0;
}

static int number_of(const char *w, uint32_t n, uint32_t *v) {
  uint32_t i = 0, base = 10, value = 0;
  /* At least one digit has to follow the prefix. A bare "0x" stays decimal and fails at the 'x'. */
  if (n > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == n) return 0;
  for (; i < n; ++i) {
    uint32_t d;
    char c = w[i];
    if (c >= '0' && c <= '9') {
      d = (uint32_t)(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = (uint32_t)(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = (uint32_t)(c - 'A' + 10);
    } else {
      return 0;
    }
    /* Tests for overflow before multiplying. In decimal, after 429496729 a digit 5 passes (the
       limit is 429496729), while a digit 6 lowers the limit to 429496728 and is refused. */
    if (value > (0xFFFFFFFFu - d) / base) return 0;
    value = value * base + d;
  }
  *v = value;
  return 1;
}

static int next_number(words *ws, uint32_t *v) {
  const char *w;
  uint32_t n;
  return next_word(ws, &w, &n) && number_of(w, n, v);
}

/* Uses up a word if there is one, so it belongs at the end of a clause, where a leftover word
   makes the clause bad. */
static int no_more(words *ws) {
  const char *w;
  uint32_t n;
  return !next_word(ws, &w, &n);
}

/* Packs the lists one after another into `room`, with `*used` marking the first free slot. The
   plan then points into `room`, which has to live as long as the plan is used. A second clause for
   the same list takes fresh slots and replaces the first list. */
static int read_states(words *ws, struct scanner_states *s, uint16_t *room, uint32_t room_count,
                       uint32_t *used) {
  const char *w;
  uint32_t n, v, count = 0;
  while (next_word(ws, &w, &n)) {
    /* The room is checked before the store, so a list may fill it exactly. `*used` moves on only
       once the whole list has been read. */
    if (!number_of(w, n, &v) || v > 0xFFFF || *used + count == room_count) return 0;
    room[*used + count++] = (uint16_t)v;
  }
  if (count == 0) return 0;
  s->values = room + *used;
  s->count = count;
  *used += count;
  return 1;
}

static int read_fault(words *ws, struct scanner_plan *p) {
  const char *w;
  uint32_t n, i;
  struct scanner_fault f;
  memset(&f, 0, sizeof f);
  if (!next_word(ws, &w, &n)) return 0;
  if (word_is(w, n, "write")) {
    f.kind = SCANNER_WRITE;
  } else if (word_is(w, n, "read")) {
    f.kind = SCANNER_READ;
  } else {
    return 0;
  }
  /* Transfers are numbered from 1, so a fault on number 0 could never happen and is refused. */
  if (!next_number(ws, &f.nth) || f.nth == 0 || !next_word(ws, &w, &n)) return 0;
  for (i = 0; i < sizeof kModeWords / sizeof kModeWords[0]; ++i)
    if (word_is(w, n, kModeWords[i])) break;
  if (i == sizeof kModeWords / sizeof kModeWords[0]) return 0;
  /* The position in kModeWords is the enum value, so that table has to keep the order of enum
     scanner_fault_mode. */
  f.mode = (enum scanner_fault_mode)i;
  /* Only "short" takes a number; after any other mode, one is an extra word and fails the clause. */
  if (f.mode == SCANNER_FAULT_SHORT && !next_number(ws, &f.count)) return 0;
  if (!no_more(ws) || p->fault_count == SCANNER_MAX_FAULTS) return 0;
  /* fault_for returns the first match, so a second fault on the same transfer would never take
     effect. */
  for (i = 0; i < p->fault_count; ++i)
    if (p->faults[i].kind == f.kind && p->faults[i].nth == f.nth) return 0;
  p->faults[p->fault_count++] = f;
  return 1;
}

static int read_clause(words *ws, struct scanner_plan *p, uint16_t *room, uint32_t room_count,
                       uint32_t *used) {
  const char *w;
  uint32_t n, v;
  /* Accepting this lets a text end in ';' and lets "\r\n" work as a line end, with an empty clause
     between the two characters. */
  if (!next_word(ws, &w, &n)) return 1; /* an empty clause */
  if (word_is(w, n, "ready")) return read_states(ws, &p->ready, room, room_count, used);
  if (word_is(w, n, "progress")) return read_states(ws, &p->progress, room, room_count, used);
  if (word_is(w, n, "fault")) return read_fault(ws, p);
  if (word_is(w, n, "write-reply")) {
    if (!next_number(ws, &v) || v > 0xFFFF || !no_more(ws)) return 0;
    p->write_reply = (uint16_t)v;
    return 1;
  }
  if (word_is(w, n, "hold-from")) {
    if (!next_number(ws, &v) || !no_more(ws)) return 0;
    p->hold_from = v;
    return 1;
  }
  return 0;
}

int scanner_plan_read(struct scanner_plan *plan, const char *text, uint32_t length, uint16_t *room,
                      uint32_t room_count, uint32_t *bad_at) {
  /* Clauses are applied to a copy, so a bad one leaves `*plan` as it was, even if earlier clauses
     were good. `room` may have been written by then. */
  struct scanner_plan p = *plan;
  uint32_t at = 0, used = 0;
  while (at < length && text[at]) {
    uint32_t end = at;
    words ws;
    while (end < length && text[end] && text[end] != ';' && text[end] != '\n' && text[end] != '\r')
      ++end;
    ws.p = text + at;
    ws.end = text + end;
    if (!read_clause(&ws, &p, room, room_count, &used)) {
      /* The offset is the start of the clause, including any blanks before its first word. */
      if (bad_at) *bad_at = at;
      return 0;
    }
    /* Steps over a separator. At the end of the text or at a zero byte it stays put, and the outer
       loop stops. */
    at = end < length && text[end] ? end + 1 : end;
  }
  *plan = p;
  return 1;
}

/* ---- the scanner ---- */

uint32_t scanner_crc32(const struct scanner_model *m, uint32_t crc, const uint8_t *bytes,
                       uint32_t length) {
  /* The inversion here undoes the one at the end of the previous call, which is what lets a CRC go
     on over the next piece. The table comes from scanner_init. */
  uint32_t c = crc ^ 0xFFFFFFFFu, i;
  for (i = 0; i < length; ++i) c = m->crc_table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void scanner_restart(struct scanner_model *m) {
  m->writes = m->reads = m->ready_queries = m->progress_queries = 0;
  m->ready_next = m->progress_next = 0;
  m->expecting_image = 0;
  m->announced = 0;
  m->in_data = m->data_announced = m->data_kept = 0;
  m->data_received = m->data_crc = m->piece_crc = 0;
  m->data_first = m->data_last = 0;
  m->reply_pending = 0;
  /* A read before any command thus reports 0xFFFF, and it is marked stale because no reply is
     pending. */
  m->reply_state = SCANNER_STATE_UNKNOWN_COMMAND;
  m->held = m->released_seen = 0;
}

void scanner_init(struct scanner_model *m) {
  uint32_t i, j, c;
  /* This clears the hooks, the device number and `pieces` too, so the world has to set them after
     this call. */
  memset(m, 0, sizeof *m);
  scanner_plan_default(&m->plan);
  m->out_endpoint = 0x01;
  m->in_endpoint = 0x81;
  for (i = 0; i < 256; ++i) {
    c = i;
    /* Builds the table for the bit-reversed CRC-32 polynomial, one byte value at a time, shifting
       out the low bit first. */
    for (j = 0; j < 8; ++j) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    m->crc_table[i] = c;
  }
  scanner_restart(m);
}

static int same_block(const uint8_t *a, const uint8_t *b) {
  uint32_t i;
  for (i = 0; i < SCANNER_COMMAND_LENGTH; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

enum scanner_command scanner_recognise(const uint8_t *b, uint32_t length) {
  uint8_t block[SCANNER_COMMAND_LENGTH];
  uint8_t selector;
  uint32_t announced;
  if (length != SCANNER_COMMAND_LENGTH || b[SCANNER_CODE_OFFSET] == 0) return SCANNER_UNKNOWN;
  /* Rebuilt from the bytes the block names: every other byte must be as the protocol has it. */
  selector = b[SCANNER_SELECTOR_OFFSET];
  announced = (uint32_t)b[SCANNER_LENGTH_OFFSET] | (uint32_t)b[SCANNER_LENGTH_OFFSET + 1] << 8 |
              (uint32_t)b[SCANNER_LENGTH_OFFSET + 2] << 16 |
              (uint32_t)b[SCANNER_LENGTH_OFFSET + 3] << 24;
  /* Any announced length is accepted, 0 included, but a wrong selector or argument makes the
     rebuilt block differ, and the command is then unknown. */
  if (b[SCANNER_CODE_OFFSET] == SCANNER_CODE_FIRMWARE_WRITE) {
    scanner_command_block(block, SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
                          SCANNER_FIRMWARE_WRITE_ARGUMENT, announced);
    return same_block(block, b) ? SCANNER_FIRMWARE_WRITE : SCANNER_UNKNOWN;
  }
  if (b[SCANNER_CODE_OFFSET] != SCANNER_CODE_STATUS) return SCANNER_UNKNOWN;
  /* Argument and length are rebuilt as 0, so a status query with either of them set is unknown.
     The selector is copied from the block and judged only afterwards. */
  scanner_command_block(block, SCANNER_CODE_STATUS, selector, 0, 0);
  if (!same_block(block, b)) return SCANNER_UNKNOWN;
  if (selector == SCANNER_SELECTOR_READY) return SCANNER_READY_QUERY;
  if (selector == SCANNER_SELECTOR_PROGRESS) return SCANNER_PROGRESS_QUERY;
  return SCANNER_UNKNOWN;
}

const char *scanner_command_word(enum scanner_command command) {
  switch (command) {
    case SCANNER_READY_QUERY:
      return "ready";
    case SCANNER_PROGRESS_QUERY:
      return "progress";
    case SCANNER_FIRMWARE_WRITE:
      return "firmware-write";
    default:
      return "unknown";
  }
}

static uint16_t next_state(const struct scanner_states *s, uint32_t *next) {
  uint16_t v;
  if (s->count == 0) return 0;
  /* A list 7,7,0 answers 7, 7, 0, 0 and so on, because the index stops at the last entry. The
     bound check also covers a list replaced by a shorter one while the index is already further
     on. An empty list answers 0. */
  v = s->values[*next < s->count ? *next : s->count - 1];
  if (*next + 1 < s->count) ++*next;
  return v;
}

static const struct scanner_fault *fault_for(const struct scanner_model *m, enum scanner_kind k,
                                             uint32_t nth) {
  uint32_t i;
  for (i = 0; i < m->plan.fault_count; ++i)
    if (m->plan.faults[i].kind == k && m->plan.faults[i].nth == nth) return &m->plan.faults[i];
  return 0;
}

static void log_fault(const struct scanner_model *m, const struct scanner_fault *f,
                      uint32_t moved) {
  struct scanner_line l;
  /* Unlike the lines from begin_device, this one carries no device number: "fault write 3 short
     512". */
  scanner_line_begin(&l, "fault ");
  scanner_line_str(&l, kKindWords[f->kind]);
  scanner_line_char(&l, ' ');
  scanner_line_dec(&l, f->nth);
  scanner_line_char(&l, ' ');
  scanner_line_str(&l, kModeWords[f->mode]);
  if (f->mode == SCANNER_FAULT_SHORT) {
    scanner_line_char(&l, ' ');
    scanner_line_dec(&l, moved);
  }
  emit(m, &l);
}

/* A transfer the fault plan stops: nonzero when it moves nothing; else `*moved` is what it
 * moves. */
static int stopped_by_plan(struct scanner_model *m, enum scanner_kind kind, uint32_t nth,
                           uint32_t *moved, struct scanner_outcome *out) {
  const struct scanner_fault *f = fault_for(m, kind, nth);
  if (f == 0) return 0;
  if (f->mode == SCANNER_FAULT_SHORT) {
    /* A planned count above the transfer's size changes nothing, and the log gives the bytes
       really moved: short 8192 on a write of 512 logs 512. */
    if (f->count < *moved) *moved = f->count;
    log_fault(m, f, *moved);
    return 0;
  }
  log_fault(m, f, 0);
  /* Of the modes that reach this point only silent never completes; the others fail, and the world
     tells them apart by `fault`. */
  out->result = f->mode == SCANNER_FAULT_SILENT ? SCANNER_SILENT : SCANNER_FAILED;
  out->fault = f->mode;
  out->moved = 0;
  return 1;
}

static uint16_t progress_state(struct scanner_model *m) {
  struct scanner_line l;
  ++m->progress_queries;
  /* Held queries are counted but do not advance the list. With progress 7,7,0 and hold-from 3, the
     first two answer 7, the third and later ones answer busy, and the first after the release
     answers 0. Once `released` has said yes it is not asked again; without that hook the hold
     never ends. */
  if (m->plan.hold_from && m->progress_queries >= m->plan.hold_from && !m->released_seen) {
    if (!(m->released && m->released(m->world))) {
      /* Logs "hold" once, however many queries are held. */
      if (!m->held) {
        m->held = 1;
        scanner_line_begin(&l, "hold");
        emit(m, &l);
      }
      return SCANNER_STATE_BUSY;
    }
    m->released_seen = 1;
    scanner_line_begin(&l, "released");
    emit(m, &l);
  }
  return next_state(&m->plan.progress, &m->progress_next);
}

static void take_command(struct scanner_model *m, const uint8_t *b, struct scanner_outcome *out) {
  struct scanner_line l;
  uint16_t state = SCANNER_STATE_UNKNOWN_COMMAND;
  const enum scanner_command c = scanner_recognise(b, SCANNER_COMMAND_LENGTH);

  begin_device(m, &l, "cmd");
  scanner_line_char(&l, ' ');
  scanner_line_bytes(&l, b, SCANNER_COMMAND_LENGTH);
  /* Logged before the answer is chosen, so any "hold" or "released" line falls between the command
     and its reply line. */
  emit(m, &l);

  if (c == SCANNER_READY_QUERY) {
    ++m->ready_queries;
    state = next_state(&m->plan.ready, &m->ready_next);
  } else if (c == SCANNER_PROGRESS_QUERY) {
    state = progress_state(m);
  } else if (c == SCANNER_FIRMWARE_WRITE) {
    state = m->plan.write_reply;
    /* Set whatever the write reply says. From here the next write is data, even one as long as a
       command block. */
    m->expecting_image = 1;
    m->announced =
        (uint32_t)b[SCANNER_LENGTH_OFFSET] | (uint32_t)b[SCANNER_LENGTH_OFFSET + 1] << 8 |
        (uint32_t)b[SCANNER_LENGTH_OFFSET + 2] << 16 | (uint32_t)b[SCANNER_LENGTH_OFFSET + 3] << 24;
  }
  /* There is room for one reply, so a command sent before the last reply was read replaces it. */
  m->reply_state = state;
  m->reply_pending = 1;
  out->took = SCANNER_TOOK_COMMAND;
  out->command = c;

  begin_device(m, &l, "reply");
  scanner_line_field_dec(&l, "state", state);
  scanner_line_char(&l, ' ');
  scanner_line_str(&l, scanner_command_word(c));
  emit(m, &l);
}

/* A data line: the whole transfer's, or with `pieces` one piece's, at its offset. */
static void log_data(const struct scanner_model *m, uint32_t length, uint32_t crc, uint8_t first,
                     uint8_t last, uint32_t offset, int kept) {
  struct scanner_line l;
  begin_device(m, &l, "data");
  scanner_line_field_dec(&l, "len", length);
  scanner_line_field_hex(&l, "crc", crc, 8);
  if (length) {
    scanner_line_field_hex(&l, "first", first, 2);
    scanner_line_field_hex(&l, "last", last, 2);
  }
  if (m->data_announced) {
    scanner_line_field_dec(&l, "announced", m->announced);
  } else {
    scanner_line_str(&l, " unannounced");
  }
  if (m->pieces) scanner_line_field_dec(&l, "offset", offset);
  if (kept) scanner_line_str(&l, " kept");
  emit(m, &l);
}

/* The data transfer is over: its one line, whatever its pieces (each had its own with
 * `pieces`). */
static void end_data(struct scanner_model *m) {
  if (!m->pieces)
    log_data(m, m->data_received, m->data_crc, m->data_first, m->data_last, 0, m->data_kept);
  m->in_data = 0;
}

static void take_data(struct scanner_model *m, const uint8_t *p, uint32_t n, int ends) {
  const int first = !m->in_data;
  const uint32_t offset = first ? 0 : m->data_received;
  int kept = 0;
  /* Once over the bytes, for the data line and the transfer line alike: an image is megabytes. */
  m->piece_crc = scanner_crc32(m, 0, p, n);
  if (first) {
    m->in_data = 1;
    /* Remembers whether a FirmwareWrite led to this data, since the flag itself is used up by the
       first piece. */
    m->data_announced = m->expecting_image;
    m->expecting_image = 0;
    m->data_received = 0;
    m->data_crc = 0;
    m->data_kept = m->keep != 0;
  }
  /* Tests the count and not `first`, so that an empty first piece leaves the first byte to the
     next one. */
  if (n && m->data_received == 0) m->data_first = p[0];
  if (n) m->data_last = p[n - 1];
  if (m->keep) kept = m->keep(m->world, p, n, first);
  /* One piece not kept clears this for the rest of the transfer. */
  m->data_kept = kept && m->data_kept;
  if (m->pieces) {
    log_data(m, n, m->piece_crc, n ? p[0] : 0, n ? p[n - 1] : 0, offset, kept);
  } else {
    /* The first piece's CRC doubles as the start of the total, so an image sent whole is passed
       over once. Later pieces are read a second time to continue the total. */
    m->data_crc = first ? m->piece_crc : scanner_crc32(m, m->data_crc, p, n);
  }
  m->data_received += n;
  /* With 1000 bytes announced, pieces of 512 and 488 end the image at the second. Bytes beyond the
     announced length in the last piece still count as part of it. */
  if (ends || !m->data_announced || m->data_received >= m->announced) end_data(m);
}

/* The transfer line: how the transfer went on the bus. `data` with its offset, or the bytes. */
static void log_transfer(const struct scanner_model *m, enum scanner_kind kind,
                         const uint8_t *bytes, uint32_t asked, const struct scanner_outcome *o,
                         int data, uint32_t offset) {
  struct scanner_line l;
  begin_device(m, &l, "transfer");
  scanner_line_str(&l, kind == SCANNER_WRITE ? " out" : " in");
  scanner_line_field_hex(&l, "ep", kind == SCANNER_WRITE ? m->out_endpoint : m->in_endpoint, 2);
  scanner_line_field_dec(&l, "asked", asked);
  scanner_line_field_dec(&l, "moved", o->moved);
  if (o->result != SCANNER_MOVED) {
    scanner_line_str(&l, " fault=");
    scanner_line_str(&l, kModeWords[o->fault]);
  }
  if (data) {
    scanner_line_field_dec(&l, "offset", offset);
    /* With nothing moved there is no CRC to give, and piece_crc may still belong to an earlier
       write. */
    if (o->moved) scanner_line_field_hex(&l, "crc", m->piece_crc, 8);
  } else {
    scanner_line_str(&l, " bytes=");
    scanner_line_bytes(&l, bytes, kind == SCANNER_WRITE ? asked : o->moved);
  }
  emit(m, &l);
}

void scanner_write(struct scanner_model *m, const uint8_t *bytes, uint32_t length, int ends,
                   struct scanner_outcome *out) {
  uint32_t moved = length;
  struct scanner_line l;
  /* What the bus carries, told before the write changes it: data goes on from where it stands. */
  const int data = m->in_data || m->expecting_image || length != SCANNER_COMMAND_LENGTH;
  const uint32_t offset = m->in_data ? m->data_received : 0;
  memset(out, 0, sizeof *out);
  /* The counter goes up before the lookup, so stopped writes count too and the first write is
     number 1. */
  if (stopped_by_plan(m, SCANNER_WRITE, ++m->writes, &moved, out)) {
    /* An image cut off after some of it arrived has ended; one that never began is still to
     * come. */
    if (m->in_data) end_data(m);
    log_transfer(m, SCANNER_WRITE, bytes, length, out, data, offset);
    return;
  }
  out->moved = moved;
  if (m->in_data || m->expecting_image) {
    /* On the first piece data_announced still describes earlier data, so expecting_image has to be
       asked as well; on later pieces it is the other way round. */
    out->took =
        m->expecting_image || m->data_announced ? SCANNER_TOOK_IMAGE : SCANNER_TOOK_UNANNOUNCED;
    /* A short piece ends a bulk transfer. */
    take_data(m, bytes, moved, ends || moved < length);
  } else if (length == SCANNER_COMMAND_LENGTH && moved == length) {
    take_command(m, bytes, out);
  } else if (length == SCANNER_COMMAND_LENGTH) {
    /* A cut block is not obeyed; the log keeps what did arrive. */
    out->took = SCANNER_TOOK_PARTIAL;
    begin_device(m, &l, "partial-cmd");
    scanner_line_char(&l, ' ');
    scanner_line_bytes(&l, bytes, moved);
    emit(m, &l);
  } else {
    out->took = SCANNER_TOOK_UNANNOUNCED;
    /* Passing `ends` as 1 closes this data at once, so the next write can be a command again. */
    take_data(m, bytes, moved, 1);
  }
  log_transfer(m, SCANNER_WRITE, bytes, length, out, data, offset);
}

void scanner_read(struct scanner_model *m, uint8_t *buffer, uint32_t room,
                  struct scanner_outcome *out) {
  struct scanner_line l;
  uint32_t n = room, limit = m->plan.reply_length;
  memset(out, 0, sizeof *out);
  /* A plan may shorten a reply but not lengthen it, and the caller's room limits it further. */
  if (limit > SCANNER_REPLY_LENGTH) limit = SCANNER_REPLY_LENGTH;
  if (n > limit) n = limit;
  /* A stopped read leaves the buffer and the pending reply alone, so the next read still gets that
     reply and is not stale. */
  if (stopped_by_plan(m, SCANNER_READ, ++m->reads, &n, out)) {
    log_transfer(m, SCANNER_READ, buffer, room, out, 0, 0);
    return;
  }
  memset(buffer, SCANNER_REPLY_FILL, n);
  /* A short reply may lose part of the state: 5 bytes carry only its low byte, and 4 or fewer
     carry none. */
  if (n > SCANNER_STATE_OFFSET) buffer[SCANNER_STATE_OFFSET] = (uint8_t)(m->reply_state & 0xFF);
  if (n > SCANNER_STATE_OFFSET + 1)
    buffer[SCANNER_STATE_OFFSET + 1] = (uint8_t)(m->reply_state >> 8);
  out->moved = n;
  out->took = SCANNER_TOOK_REPLY;
  /* Has to be taken before the flag is cleared on the next line. A repeated read gives the same
     state again, marked stale. */
  out->stale = !m->reply_pending;
  m->reply_pending = 0;

  begin_device(m, &l, "read");
  scanner_line_field_dec(&l, "len", n);
  scanner_line_field_dec(&l, "state", m->reply_state);
  if (out->stale) scanner_line_str(&l, " stale");
  emit(m, &l);
  log_transfer(m, SCANNER_READ, buffer, room, out, 0, 0);
}

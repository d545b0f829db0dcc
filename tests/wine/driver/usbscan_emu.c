/*
 * Emulated still-image devices for running the real updater under Wine.
 *
 * One to four \\.\usbscanN names, each answering the descriptor query with
 * configured ids (or failing it); the one flagged as target also speaks the
 * scanner's command/reply protocol and swallows the firmware image.
 *
 * Settings come from the Parameters subkey of the service key, read once in
 * DriverEntry, so a scenario change needs `net stop` + `net start`.  Numbers
 * are REG_DWORD or REG_SZ lists ("6 6 0x0"); see README.md for the names.
 *
 * Everything the device sees goes to C:\usbscan_emu.log, one line per event,
 * written straight through so the harness can follow it while the program runs.
 */
#include <ntddk.h>

#define MAX_DEVICES 4
#define MAX_LIST 64
#define MAX_FAULTS 16

/* Bits of the flags number in the Devices setting: 3 is a target whose descriptor query fails, and
   0 is a plain device that only answers the descriptor query. */
#define FLAG_TARGET 1u
#define FLAG_DESCRIPTOR_FAILS 2u

/* The two lowest bits are zero, which means METHOD_BUFFERED, so on_ioctl can write its answer into
   the system buffer. */
#define IOCTL_GET_DEVICE_DESCRIPTOR 0x80002018u

#define CMD_LEN 16
#define REPLY_LEN 32

/* A command is recognised by its code in byte 4 together with its selector in byte 6. */
#define CODE_STATUS 0x12
#define CODE_FIRMWARE_WRITE 0x2A
#define SEL_READY 0x02
#define SEL_PROGRESS 0x08

/* Device states made up by the driver itself: one while progress is held, one for a command it
   does not recognise. The others come from the settings. */
#define STATE_HELD 7
#define STATE_UNKNOWN_COMMAND 0xFFFF

#define OP_WRITE 1
#define OP_READ 2
#define MODE_ZERO 0
#define MODE_SHORT 1

/* object and linked record what has really been created for this device, so that remove_devices
   undoes just that. */
typedef struct {
    ULONG number;
    ULONG flags;
    USHORT vid;
    USHORT pid;
    PDEVICE_OBJECT object;
    BOOLEAN linked;
} EMU_DEVICE;

/* States to be reported one after another. read_list makes sure that count is at least 1, which
   next_state relies on. */
typedef struct {
    ULONG values[MAX_LIST];
    ULONG count;
    ULONG next;
} STATE_LIST;

/* Applies to the k-th write or read, counted from 1; n is the number of bytes moved in short mode. */
typedef struct {
    ULONG op, k, mode, n;
} FAULT;

/* Links a device object back to its entry in g_devices, which is how the request handlers learn
   which device was addressed. */
typedef struct {
    EMU_DEVICE *device;
} DEVICE_EXTENSION;

/* Static storage starts as zeros, so entries that DriverEntry has not reached have no object and
   no link to remove. */
static EMU_DEVICE g_devices[MAX_DEVICES];
static ULONG g_device_count;
static STATE_LIST g_ready, g_progress;
static ULONG g_write_reply;
static FAULT g_faults[MAX_FAULTS];
static ULONG g_fault_count;
static ULONG g_hold_from;       /* 0: never hold; K: hold from the K-th ProgressQuery */
static ULONG g_keep_data;       /* 1: the bytes of each data write go to g_data_path */
static ULONG g_bcd = 0x0100;
static ULONG g_language = 0x0409;

/* The scanner's side of the conversation.  No locking: winedevice hands the
 * driver one IRP at a time, and the updater talks to one device from one thread. */
static ULONG g_writes, g_reads, g_progress_queries;
/* Set by a firmware-write command and cleared by the data that follows, so the next write counts
   as data even if it happens to be 16 bytes long. */
static BOOLEAN g_expect_data;
static ULONG g_expected_length;
/* TRUE from a command until the first read that answers it; a further read repeats the old state
   and is logged as stale. */
static BOOLEAN g_reply_pending;
static USHORT g_reply_state = STATE_UNKNOWN_COMMAND;
/* Both flags only ever go from FALSE to TRUE, so the hold and release lines appear at most once
   per driver start. */
static BOOLEAN g_held, g_released;

/* NULL when the log could not be opened; emit then writes nothing and the driver works on without
   a log. */
static HANDLE g_log;
static LARGE_INTEGER g_start_time;
static ULONG g_crc_table[256];

static const WCHAR g_release_path[] = L"\\??\\C:\\usbscan_emu.release";
static const WCHAR g_log_path[] = L"\\??\\C:\\usbscan_emu.log";
static const WCHAR g_data_path[] = L"\\??\\C:\\usbscan_emu.data";

/* ---- log lines, built without a C runtime ---- */

typedef struct {
    /* The text has no terminating zero; len alone says how much is valid. */
    char text[200];
    ULONG len;
} LINE;

static void put_char(LINE *l, char c)
{
    /* Characters beyond 199 are dropped, so a long line is cut and the buffer never overrun. */
    if (l->len < sizeof(l->text) - 1)
        l->text[l->len++] = c;
}

static void put_str(LINE *l, const char *s)
{
    while (*s)
        put_char(l, *s++);
}

/* Digits come out lowest first and are then written backwards. The do loop runs at least once, so
   0 is printed as "0"; the largest value has 10 digits and fits the buffer. */
static void put_dec(LINE *l, ULONG v)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        put_char(l, digits[--n]);
}

/* Writes exactly width digits, highest first: 0x4a9 with width 4 gives 04a9, and higher digits are
   cut off. Width must not exceed 8, the digits of a ULONG. */
static void put_hex(LINE *l, ULONG v, int width)
{
    static const char hex[] = "0123456789abcdef";
    int i;
    for (i = width - 1; i >= 0; --i)
        put_char(l, hex[(v >> (4 * i)) & 0xF]);
}

static void put_field_hex(LINE *l, const char *name, ULONG v, int width)
{
    put_char(l, ' ');
    put_str(l, name);
    put_str(l, "=0x");
    put_hex(l, v, width);
}

static void put_field_dec(LINE *l, const char *name, ULONG v)
{
    put_char(l, ' ');
    put_str(l, name);
    put_char(l, '=');
    put_dec(l, v);
}

static void put_bytes(LINE *l, const UCHAR *p, ULONG n)
{
    ULONG i;
    for (i = 0; i < n; ++i)
        put_hex(l, p[i], 2);
}

/* Every line starts with milliseconds since DriverEntry and the event word. */
static void begin(LINE *l, const char *event)
{
    LARGE_INTEGER now;
    ULONGLONG ms;
    KeQuerySystemTime(&now);
    /* System time counts in units of 100 ns, so 10000 of them make one millisecond. */
    ms = (ULONGLONG)(now.QuadPart - g_start_time.QuadPart) / 10000u;
    /* Resetting the length lets a caller use the same LINE for several log lines. */
    l->len = 0;
    put_dec(l, (ULONG)ms);
    put_char(l, ' ');
    put_str(l, event);
}

static void emit(LINE *l)
{
    IO_STATUS_BLOCK iosb;
    put_char(l, '\n');
    /* The handle was opened for append and synchronous I/O, so no offset or event is needed: each
       line lands at the end of the file, in the order written. */
    if (g_log)
        ZwWriteFile(g_log, NULL, NULL, NULL, &iosb, l->text, l->len, NULL, NULL);
}

static void open_log(void)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    RtlInitUnicodeString(&path, g_log_path);
    /* The kernel handle attribute keeps the handle usable from whichever process a later request
       arrives in, and out of reach of user code. */
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    /* Truncate: one log per driver start, which is one per scenario. */
    if (!NT_SUCCESS(ZwCreateFile(&g_log, FILE_APPEND_DATA | SYNCHRONIZE, &oa, &iosb, NULL,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                 NULL, 0)))
        g_log = NULL;
}

/* ---- settings ---- */

static BOOLEAN is_space(WCHAR c)
{
    /* Commas and semicolons separate numbers just as blanks do. */
    return c == L' ' || c == L'\t' || c == L',' || c == L';';
}

/* Gives -1 for a character that is no digit in this base; parse_numbers takes that as the end of
   the number. */
static int digit_value(WCHAR c, int base)
{
    int d;
    if (c >= L'0' && c <= L'9')
        d = c - L'0';
    else if (base == 16 && c >= L'a' && c <= L'f')
        d = c - L'a' + 10;
    else if (base == 16 && c >= L'A' && c <= L'F')
        d = c - L'A' + 10;
    else
        return -1;
    return d;
}

/* Returns the count parsed, or -1 on a malformed list (so a harness bug is loud). */
static int parse_numbers(const WCHAR *s, ULONG chars, ULONG *out, ULONG max)
{
    /* Stops at a zero character or after chars characters, since a registry string need not be
       terminated. "6 6 0x0" gives 6, 6, 0 and returns 3; an empty or blank text returns 0. */
    ULONG i = 0, count = 0;
    while (i < chars && s[i]) {
        ULONG v = 0;
        int base = 10, digits = 0, d;
        if (is_space(s[i])) {
            ++i;
            continue;
        }
        if (s[i] == L'0' && i + 1 < chars && (s[i + 1] == L'x' || s[i + 1] == L'X')) {
            base = 16;
            i += 2;
        }
        while (i < chars && s[i] && (d = digit_value(s[i], base)) >= 0) {
            v = v * (ULONG)base + (ULONG)d;
            ++digits;
            ++i;
        }
        /* Rejects "0x" with nothing after it, "12a" where a number runs into another character,
           and one number more than out can hold. */
        if (!digits || (i < chars && s[i] && !is_space(s[i])) || count == max)
            return -1;
        out[count++] = v;
    }
    return (int)count;
}

/* Reads a REG_DWORD as one number or a REG_SZ as a list; absent gives 0 numbers. */
static int read_numbers(HANDLE key, const WCHAR *name, ULONG *out, ULONG max)
{
    /* Static, so that over 2 KB stay off the small kernel stack. The calls share it, which works
       because settings are read one at a time in DriverEntry. */
    static UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2048];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    UNICODE_STRING value_name;
    ULONG got;
    /* Without a Parameters key each setting looks absent, so the callers fall back to their
       defaults. */
    if (!key)
        return 0;
    RtlInitUnicodeString(&value_name, name);
    /* A value that cannot be read, or does not fit the buffer, counts as absent too. */
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer,
                                    sizeof(buffer), &got)))
        return 0;
    if (info->Type == REG_DWORD && info->DataLength == 4 && max) {
        out[0] = *(ULONG *)info->Data;
        return 1;
    }
    if (info->Type == REG_SZ || info->Type == REG_EXPAND_SZ)
        return parse_numbers((const WCHAR *)info->Data, info->DataLength / sizeof(WCHAR), out, max);
    /* A value of another type is reported as malformed, not as absent. */
    return -1;
}

static void log_bad_setting(const WCHAR *name)
{
    LINE l;
    begin(&l, "bad-setting ");
    /* The name is narrowed character by character, which loses nothing because the setting names
       are plain ASCII. */
    while (*name)
        put_char(&l, (char)*name++);
    emit(&l);
}

static void read_list(HANDLE key, const WCHAR *name, STATE_LIST *list, ULONG fallback)
{
    int n = read_numbers(key, name, list->values, MAX_LIST);
    if (n < 0)
        log_bad_setting(name);
    /* Absent and malformed settings both end up with the single fallback value, so the list is
       never empty; only the malformed one is logged. */
    if (n <= 0) {
        list->values[0] = fallback;
        n = 1;
    }
    list->count = (ULONG)n;
    list->next = 0;
}

/* A setting of groups of four numbers, at most max_groups of them: gives the number of groups,
 * none for a setting that is absent or is not whole groups. */
static ULONG read_groups(HANDLE key, const WCHAR *name, ULONG *out, ULONG max_groups)
{
    /* Asks for one number more than the groups need, so that a list which is too long is noticed:
       with 4 devices, 17 numbers parse but are no whole groups, and 18 fail to parse. The caller's
       array therefore needs that extra slot. */
    int n = read_numbers(key, name, out, max_groups * 4 + 1);
    if (n < 0 || n % 4 || n > (int)(max_groups * 4)) {
        log_bad_setting(name);
        return 0;
    }
    return (ULONG)n / 4;
}

static ULONG read_one(HANDLE key, const WCHAR *name, ULONG fallback)
{
    ULONG v;
    int n = read_numbers(key, name, &v, 1);
    if (n < 0)
        log_bad_setting(name);
    /* A list of two numbers is malformed here, since there is room for one; v is used only when it
       was really filled. */
    return n == 1 ? v : fallback;
}

static void read_settings(PUNICODE_STRING registry_path)
{
    OBJECT_ATTRIBUTES oa;
    UNICODE_STRING sub;
    HANDLE service = NULL, params = NULL;
    ULONG numbers[MAX_DEVICES * 4 + 1], fault_numbers[MAX_FAULTS * 4 + 1];
    ULONG i;

    InitializeObjectAttributes(&oa, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    /* If the service key or its Parameters subkey cannot be opened, params stays NULL. The driver
       then starts with no devices and the default values. */
    if (NT_SUCCESS(ZwOpenKey(&service, KEY_READ, &oa))) {
        RtlInitUnicodeString(&sub, L"Parameters");
        InitializeObjectAttributes(&oa, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, NULL);
        if (!NT_SUCCESS(ZwOpenKey(&params, KEY_READ, &oa)))
            params = NULL;
    }

    /* Devices: groups of four numbers "number flags vid pid". */
    g_device_count = read_groups(params, L"Devices", numbers, MAX_DEVICES);
    for (i = 0; i < g_device_count; ++i) {
        /* For example "0 1 0x1234 0x5678 1 0 0x1234 0x9abc" gives usbscan0 as the target and
           usbscan1 as a plain device. */
        const ULONG *g = &numbers[4 * i];
        g_devices[i].number = g[0];
        g_devices[i].flags = g[1];
        g_devices[i].vid = (USHORT)g[2];
        g_devices[i].pid = (USHORT)g[3];
    }

    /* Defaults give a device that reports 6 when asked whether it is ready, and 0 for progress and
       for the write command. */
    read_list(params, L"Ready", &g_ready, 6);
    read_list(params, L"Progress", &g_progress, 0);
    g_write_reply = read_one(params, L"WriteReply", 0);
    g_hold_from = read_one(params, L"HoldFrom", 0);
    g_keep_data = read_one(params, L"KeepData", 0);
    g_bcd = read_one(params, L"BcdDevice", 0x0100);
    g_language = read_one(params, L"LanguageId", 0x0409);

    /* Faults: groups of four numbers "op k mode n" (op 1 write, 2 read; mode 0 zero, 1 short). */
    g_fault_count = read_groups(params, L"Faults", fault_numbers, MAX_FAULTS);
    for (i = 0; i < g_fault_count; ++i) {
        const ULONG *g = &fault_numbers[4 * i];
        g_faults[i].op = g[0];
        g_faults[i].k = g[1];
        g_faults[i].mode = g[2];
        g_faults[i].n = g[3];
    }

    if (params)
        ZwClose(params);
    if (service)
        ZwClose(service);
}

static void log_list(LINE *l, const char *name, const STATE_LIST *list)
{
    ULONG i;
    put_char(l, ' ');
    put_str(l, name);
    put_char(l, '=');
    /* Written with commas, as in ready=6,6,0, so that a whole list stays one word of the line. */
    for (i = 0; i < list->count; ++i) {
        if (i)
            put_char(l, ',');
        put_dec(l, list->values[i]);
    }
}

static void log_settings(void)
{
    LINE l;
    ULONG i;
    begin(&l, "start");
    log_list(&l, "ready", &g_ready);
    put_field_dec(&l, "write-reply", g_write_reply);
    log_list(&l, "progress", &g_progress);
    put_field_dec(&l, "hold-from", g_hold_from);
    put_field_dec(&l, "keep-data", g_keep_data);
    put_field_dec(&l, "faults", g_fault_count);
    /* Which build of the driver this is: a 64-bit Windows loads only the x86-64 one. */
    put_field_dec(&l, "bits", (ULONG)(sizeof(void *) * 8));
    emit(&l);
    for (i = 0; i < g_device_count; ++i) {
        begin(&l, "device");
        put_char(&l, ' ');
        put_dec(&l, g_devices[i].number);
        put_field_hex(&l, "vid", g_devices[i].vid, 4);
        put_field_hex(&l, "pid", g_devices[i].pid, 4);
        if (g_devices[i].flags & FLAG_TARGET)
            put_str(&l, " target");
        if (g_devices[i].flags & FLAG_DESCRIPTOR_FAILS)
            put_str(&l, " descriptor-fails");
        emit(&l);
    }
}

/* ---- the scanner ---- */

static void make_crc_table(void)
{
    ULONG i, j, c;
    for (i = 0; i < 256; ++i) {
        /* The usual reflected CRC-32 table: each entry is the remainder of one byte value. crc32
           gives meaningless results until this has run, so DriverEntry calls it first. */
        c = i;
        for (j = 0; j < 8; ++j)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_crc_table[i] = c;
    }
}

static ULONG crc32(const UCHAR *p, ULONG n)
{
    /* Start value and final inversion follow common CRC-32, so the logged sum can be compared with
       one made by ordinary tools. For no bytes the result is 0. */
    ULONG c = 0xFFFFFFFFu;
    while (n--)
        c = g_crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static ULONG next_state(STATE_LIST *list)
{
    ULONG v = list->values[list->next];
    /* The position stops on the last entry, which then repeats: 6,6,0 is reported as 6, 6, 0, 0, 0
       and so on. */
    if (list->next + 1 < list->count)
        ++list->next;
    return v;
}

/* The first matching entry wins, so a second fault for the same operation and count has no effect. */
static const FAULT *find_fault(ULONG op, ULONG k)
{
    ULONG i;
    for (i = 0; i < g_fault_count; ++i)
        if (g_faults[i].op == op && g_faults[i].k == k)
            return &g_faults[i];
    return NULL;
}

static BOOLEAN release_given(void)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    HANDLE h;
    RtlInitUnicodeString(&path, g_release_path);
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    /* FILE_OPEN succeeds only if the file exists, so its presence is the signal and its contents
       do not matter. Full sharing keeps this short look from blocking the harness, even when it
       deletes the file. */
    if (!NT_SUCCESS(ZwCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &iosb, NULL, 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0)))
        return FALSE;
    ZwClose(h);
    return TRUE;
}

static USHORT progress_state(void)
{
    LINE l;
    ++g_progress_queries;
    /* With HoldFrom 3 the first two queries take states from the Progress list, and from the third
       on the answer is 7 until the release file appears. Held queries take nothing from the list,
       so it goes on where it stopped. After the release the file is not looked for again. */
    if (g_hold_from && g_progress_queries >= g_hold_from && !g_released) {
        if (!release_given()) {
            if (!g_held) {
                g_held = TRUE;
                begin(&l, "hold");
                emit(&l);
            }
            return STATE_HELD;
        }
        g_released = TRUE;
        begin(&l, "released");
        emit(&l);
    }
    return (USHORT)next_state(&g_progress);
}

static void take_command(EMU_DEVICE *d, const UCHAR *c)
{
    static const UCHAR tag[4] = {0x20, 0x02, 0x00, 0x00};
    const char *what = "unknown";
    USHORT state = STATE_UNKNOWN_COMMAND;
    LINE l;
    /* RtlCompareMemory returns the number of equal bytes, so 4 means that the whole tag matches. */
    BOOLEAN tagged = RtlCompareMemory(c, tag, 4) == 4;

    /* The raw command is logged before it is interpreted, so unknown commands are on record with
       their bytes. */
    begin(&l, "cmd");
    put_char(&l, ' ');
    put_dec(&l, d->number);
    put_char(&l, ' ');
    put_bytes(&l, c, CMD_LEN);
    emit(&l);

    if (tagged && c[4] == CODE_STATUS && c[6] == SEL_READY) {
        what = "ready";
        state = (USHORT)next_state(&g_ready);
    } else if (tagged && c[4] == CODE_STATUS && c[6] == SEL_PROGRESS) {
        what = "progress";
        state = progress_state();
    } else if (tagged && c[4] == CODE_FIRMWARE_WRITE && c[6] == SEL_PROGRESS) {
        what = "firmware-write";
        state = (USHORT)g_write_reply;
        g_expect_data = TRUE;
        /* The announced length is little-endian in bytes 12 to 15: 00 00 01 00 means 65536. It is
           only logged beside the real length, not enforced. */
        g_expected_length = c[12] | (ULONG)c[13] << 8 | (ULONG)c[14] << 16 | (ULONG)c[15] << 24;
    }
    /* The answer is kept until the program reads it; a new command before that read replaces it. */
    g_reply_state = state;
    g_reply_pending = TRUE;

    begin(&l, "reply");
    put_char(&l, ' ');
    put_dec(&l, d->number);
    put_field_dec(&l, "state", state);
    put_char(&l, ' ');
    put_str(&l, what);
    emit(&l);
}

/* A hash says the bytes are very likely the image; the bytes themselves prove it. */
static BOOLEAN keep_data(const UCHAR *p, ULONG n)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    HANDLE h;
    NTSTATUS status;
    RtlInitUnicodeString(&path, g_data_path);
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    /* The file is overwritten each time, so it holds the bytes of the latest data write only. */
    if (!NT_SUCCESS(ZwCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, NULL, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_OVERWRITE_IF,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0)))
        return FALSE;
    /* An empty data write still creates the file, but nothing is written to it and that counts as
       success. */
    status = n ? ZwWriteFile(h, NULL, NULL, NULL, &iosb, (PVOID)p, n, NULL, NULL) : STATUS_SUCCESS;
    ZwClose(h);
    return NT_SUCCESS(status) && (!n || iosb.Information == n);
}

static void take_data(EMU_DEVICE *d, const UCHAR *p, ULONG n)
{
    LINE l;
    /* Saving is tried only when KeepData is set. If it fails, the device still accepts the data,
       and just the word "kept" is absent from the log line. */
    BOOLEAN kept = g_keep_data && keep_data(p, n);
    begin(&l, "data");
    put_char(&l, ' ');
    put_dec(&l, d->number);
    put_field_dec(&l, "len", n);
    put_field_hex(&l, "crc", crc32(p, n), 8);
    /* With no bytes there is no first or last one to read. */
    if (n) {
        put_field_hex(&l, "first", p[0], 2);
        put_field_hex(&l, "last", p[n - 1], 2);
    }
    if (g_expect_data)
        put_field_dec(&l, "announced", g_expected_length);
    else
        put_str(&l, " unannounced");
    if (kept)
        put_str(&l, " kept");
    emit(&l);
    /* One announcement covers one write, so a 16-byte write after this is a command again. */
    g_expect_data = FALSE;
}

static void log_fault(const char *op, ULONG k, const FAULT *f, ULONG moved)
{
    LINE l;
    begin(&l, "fault");
    put_char(&l, ' ');
    put_str(&l, op);
    put_char(&l, ' ');
    put_dec(&l, k);
    /* moved is the count really transferred, which may be less than the fault asked for. */
    if (f->mode == MODE_SHORT) {
        put_str(&l, " short ");
        put_dec(&l, moved);
    } else {
        put_str(&l, " zero");
    }
    emit(&l);
}

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    /* The request belongs to the system again after this call and may already be gone, so the
       status is returned from the parameter and not read back from irp. */
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static EMU_DEVICE *device_of(PDEVICE_OBJECT object)
{
    return ((DEVICE_EXTENSION *)object->DeviceExtension)->device;
}

static void log_refused(const char *what, EMU_DEVICE *d, ULONG n)
{
    LINE l;
    begin(&l, what);
    put_char(&l, ' ');
    put_dec(&l, d->number);
    put_field_dec(&l, "len", n);
    /* Only a target speaks the scanner protocol; this line shows that the program wrote to or read
       from the wrong device. */
    put_str(&l, " not-target");
    emit(&l);
}

static NTSTATUS NTAPI on_write(PDEVICE_OBJECT object, PIRP irp)
{
    EMU_DEVICE *d = device_of(object);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG n = s->Parameters.Write.Length;
    /* The device object uses buffered I/O, so the caller's bytes are already in this system
       buffer. */
    const UCHAR *p = irp->AssociatedIrp.SystemBuffer;
    const FAULT *f;

    if (!(d->flags & FLAG_TARGET)) {
        log_refused("write", d, n);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    /* Only writes to a target are counted, and the count goes up even when a fault then stops the
       write. */
    f = find_fault(OP_WRITE, ++g_writes);
    if (f && f->mode == MODE_ZERO) {
        log_fault("write", g_writes, f, 0);
        /* The write fails outright: no bytes are taken and the conversation state does not change. */
        return finish(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    /* A short fault of 8 on a 16-byte command takes 8 bytes. If the fault allows as much as was
       sent, the write goes through whole but is still logged as a fault. */
    if (f && f->n < n) {
        n = f->n;
        log_fault("write", g_writes, f, n);
    } else if (f) {
        log_fault("write", g_writes, f, n);
    }

    /* The kind of write is judged by the length the program asked for, not by the cut length;
       otherwise a shortened command would be taken for data. */
    if (!g_expect_data && s->Parameters.Write.Length == CMD_LEN && n == CMD_LEN) {
        take_command(d, p);
    } else if (!g_expect_data && s->Parameters.Write.Length == CMD_LEN) {
        /* A cut command block is not acted on; the log keeps what did arrive. */
        LINE l;
        begin(&l, "partial-cmd");
        put_char(&l, ' ');
        put_dec(&l, d->number);
        put_char(&l, ' ');
        put_bytes(&l, p, n);
        emit(&l);
    } else {
        take_data(d, p, n);
    }
    /* A short write still completes with success; only the byte count tells the program that
       something is missing. */
    return finish(irp, STATUS_SUCCESS, n);
}

static NTSTATUS NTAPI on_read(PDEVICE_OBJECT object, PIRP irp)
{
    EMU_DEVICE *d = device_of(object);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG room = s->Parameters.Read.Length;
    UCHAR *p = irp->AssociatedIrp.SystemBuffer;
    ULONG n = room < REPLY_LEN ? room : REPLY_LEN, i;
    const FAULT *f;
    BOOLEAN stale;
    LINE l;

    if (!(d->flags & FLAG_TARGET)) {
        log_refused("read", d, room);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    f = find_fault(OP_READ, ++g_reads);
    /* A read that fails this way leaves the pending reply in place, so the next read gets it and
       is not marked stale. */
    if (f && f->mode == MODE_ZERO) {
        log_fault("read", g_reads, f, 0);
        return finish(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    if (f) {
        /* Here only the caller's buffer limits the length, so a fault can also make a reply longer
           than the usual 32 bytes. */
        n = f->n < room ? f->n : room;
        log_fault("read", g_reads, f, n);
    }

    /* 0xFF everywhere but DeviceState, so a program reading the wrong offset sees garbage. */
    for (i = 0; i < n; ++i)
        p[i] = 0xFF;
    /* The state is little-endian in bytes 4 and 5: state 7 gives 07 00. Each byte is set only if
       the reply is long enough to contain it. */
    if (n > 4)
        p[4] = (UCHAR)(g_reply_state & 0xFF);
    if (n > 5)
        p[5] = (UCHAR)(g_reply_state >> 8);

    /* Stale means that no new command came since the last completed read; the program is then
       given the earlier state once more. */
    stale = !g_reply_pending;
    g_reply_pending = FALSE;
    begin(&l, "read");
    put_char(&l, ' ');
    put_dec(&l, d->number);
    put_field_dec(&l, "len", n);
    put_field_dec(&l, "state", g_reply_state);
    if (stale)
        put_str(&l, " stale");
    emit(&l);
    return finish(irp, STATUS_SUCCESS, n);
}

static NTSTATUS NTAPI on_ioctl(PDEVICE_OBJECT object, PIRP irp)
{
    EMU_DEVICE *d = device_of(object);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
    USHORT *rec = irp->AssociatedIrp.SystemBuffer;
    LINE l;

    /* Any other control code is refused and logged with its value, so a request the emulation does
       not know is easy to find. */
    if (code != IOCTL_GET_DEVICE_DESCRIPTOR) {
        begin(&l, "ioctl");
        put_char(&l, ' ');
        put_dec(&l, d->number);
        put_field_hex(&l, "code", code, 8);
        emit(&l);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    begin(&l, "descriptor");
    put_char(&l, ' ');
    put_dec(&l, d->number);
    /* The failure is a setting of this one device, so opening it still works and the other devices
       answer as usual. */
    if (d->flags & FLAG_DESCRIPTOR_FAILS) {
        put_str(&l, " fail");
        emit(&l);
        return finish(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    /* The answer is four 16-bit values, 8 bytes in all; a smaller buffer gets nothing, not a part. */
    if (out_len < 8) {
        put_field_dec(&l, "out", out_len);
        put_str(&l, " too-small");
        emit(&l);
        return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    /* Vendor, product, device version and language, in this order. Version and language are shared
       by all the devices. */
    rec[0] = d->vid;
    rec[1] = d->pid;
    rec[2] = (USHORT)g_bcd;
    rec[3] = (USHORT)g_language;
    put_field_hex(&l, "vid", d->vid, 4);
    put_field_hex(&l, "pid", d->pid, 4);
    emit(&l);
    return finish(irp, STATUS_SUCCESS, 8);
}

/* The bitness of the process opening a device: on a 64-bit Windows the 32-bit updater
 * reaches the driver through WoW64, and this is where that shows. */
static ULONG caller_bits(PIRP irp)
{
#if defined(_WIN64)
    return IoIs32bitProcess(irp) ? 32 : 64;
#else
    (void)irp;
    return 32;
#endif
}

static NTSTATUS NTAPI on_open_close(PDEVICE_OBJECT object, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LINE l;
    /* Cleanup requests come here as well and succeed, but are not logged, so closing a handle
       leaves one line and not two. */
    if (s->MajorFunction == IRP_MJ_CREATE || s->MajorFunction == IRP_MJ_CLOSE) {
        begin(&l, s->MajorFunction == IRP_MJ_CREATE ? "open" : "close");
        put_char(&l, ' ');
        put_dec(&l, device_of(object)->number);
        if (s->MajorFunction == IRP_MJ_CREATE)
            put_field_dec(&l, "caller-bits", caller_bits(irp));
        emit(&l);
    }
    return finish(irp, STATUS_SUCCESS, 0);
}

/* ---- lifetime ---- */

static void make_name(WCHAR *out, const WCHAR *prefix, ULONG number)
{
    WCHAR digits[4];
    int n = 0;
    while (*prefix)
        *out++ = *prefix++;
    /* The digits are collected lowest first and copied backwards; number 0 still gives the digit
       0, as in usbscan0. */
    do {
        digits[n++] = (WCHAR)(L'0' + number % 10);
        number /= 10;
    } while (number);
    while (n)
        *out++ = digits[--n];
    *out = 0;
}

static void remove_devices(void)
{
    WCHAR buf[64];
    UNICODE_STRING link;
    ULONG i;
    for (i = 0; i < g_device_count; ++i) {
        /* The link goes before the device it points to, so the name never leads to a deleted
           device. Clearing the fields makes a second call harmless, and entries that were never
           created are skipped. */
        if (g_devices[i].linked) {
            make_name(buf, L"\\DosDevices\\usbscan", g_devices[i].number);
            RtlInitUnicodeString(&link, buf);
            IoDeleteSymbolicLink(&link);
            g_devices[i].linked = FALSE;
        }
        if (g_devices[i].object) {
            IoDeleteDevice(g_devices[i].object);
            g_devices[i].object = NULL;
        }
    }
}

static VOID NTAPI on_unload(PDRIVER_OBJECT driver)
{
    LINE l;
    (void)driver;
    /* The devices go first and the log last, so the stop line can still be written. */
    remove_devices();
    begin(&l, "stop");
    emit(&l);
    if (g_log) {
        ZwClose(g_log);
        g_log = NULL;
    }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    WCHAR device_buf[64], link_buf[64];
    UNICODE_STRING name, link;
    NTSTATUS status;
    ULONG i;
    LINE l;

    /* The order matters: the log lines need the start time, and reading the settings may already
       log a bad one, so the log must be open by then. */
    KeQuerySystemTime(&g_start_time);
    make_crc_table();
    open_log();
    read_settings(registry_path);
    log_settings();

    /* The handlers are in place before the first device exists, so no request can arrive without
       one. */
    driver->DriverUnload = on_unload;
    driver->MajorFunction[IRP_MJ_CREATE] = on_open_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = on_open_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = on_open_close;
    driver->MajorFunction[IRP_MJ_READ] = on_read;
    driver->MajorFunction[IRP_MJ_WRITE] = on_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = on_ioctl;

    for (i = 0; i < g_device_count; ++i) {
        EMU_DEVICE *d = &g_devices[i];
        PDEVICE_OBJECT object;
        make_name(device_buf, L"\\Device\\UsbscanEmu", d->number);
        RtlInitUnicodeString(&name, device_buf);
        status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0,
                                FALSE, &object);
        if (!NT_SUCCESS(status))
            goto fail;
        /* Recorded at once, so that a later failure in this loop also removes this device. */
        d->object = object;
        ((DEVICE_EXTENSION *)object->DeviceExtension)->device = d;
        /* Reads and writes then go through a system buffer, which on_read and on_write take from
           the request. */
        object->Flags |= DO_BUFFERED_IO;
        object->Flags &= ~DO_DEVICE_INITIALIZING;

        make_name(link_buf, L"\\DosDevices\\usbscan", d->number);
        RtlInitUnicodeString(&link, link_buf);
        status = IoCreateSymbolicLink(&link, &name);
        if (!NT_SUCCESS(status))
            goto fail;
        d->linked = TRUE;
    }
    begin(&l, "up");
    emit(&l);
    return STATUS_SUCCESS;

/* The system does not call the unload routine of a driver whose DriverEntry fails, so devices,
   links and the log are cleaned up here. i still names the device that failed. */
fail:
    begin(&l, "start-failed");
    put_field_hex(&l, "status", (ULONG)status, 8);
    put_field_dec(&l, "device", g_devices[i].number);
    emit(&l);
    remove_devices();
    if (g_log) {
        ZwClose(g_log);
        g_log = NULL;
    }
    return status;
}

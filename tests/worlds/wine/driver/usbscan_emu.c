/*
 * Emulated still-image devices for running the real updater under Wine.
 *
 * One to four \\.\usbscanN names, each answering the descriptor query with
 * configured ids (or failing it); the one flagged as target has the scanner
 * model behind it (tests/scanner/scanner_model.c: its replies, the image it
 * takes, its own faults, its log lines). This file is the plumbing: the IRPs,
 * the registry, the log file, the kept data and the release file.
 *
 * Settings come from the Parameters subkey of the service key, read once in
 * DriverEntry, so a scenario change needs `net stop` + `net start`.  The
 * scanner's plan is one REG_SZ in the model's own text; the other numbers are
 * REG_DWORD or REG_SZ lists ("2 0 0x1111 0x2222"); see README.md for the names.
 *
 * Everything the device sees goes to C:\usbscan_emu.log, one line per event,
 * written straight through so the harness can follow it while the program runs.
 */
#include <ntddk.h>

#include "scanner_model.h"

#define MAX_DEVICES 4
#define MAX_PLAN_TEXT 2048
#define MAX_PLAN_STATES 256

#define FLAG_TARGET 1u
#define FLAG_DESCRIPTOR_FAILS 2u

/* A narrow string literal of protocol.h as a wide one. */
#define WIDE_(s) L##s
#define WIDE(s) WIDE_(s)

typedef struct {
    ULONG number;
    ULONG flags;
    USHORT vid;
    USHORT pid;
    PDEVICE_OBJECT object;
    BOOLEAN linked;
} EMU_DEVICE;

typedef struct {
    EMU_DEVICE *device;
} DEVICE_EXTENSION;

static EMU_DEVICE g_devices[MAX_DEVICES];
static ULONG g_device_count;
static ULONG g_keep_data;       /* 1: the bytes of each data write go to g_data_path */
static ULONG g_bcd = 0x0100;
static ULONG g_language = 0x0409;

/* The scanner behind the target.  No locking: winedevice hands the driver one
 * IRP at a time, and the updater talks to one device from one thread. */
static struct scanner_model g_scanner;
static uint16_t g_plan_states[MAX_PLAN_STATES];

static HANDLE g_log;
static LARGE_INTEGER g_start_time;

static const WCHAR g_release_path[] = L"\\??\\C:\\usbscan_emu.release";
static const WCHAR g_log_path[] = L"\\??\\C:\\usbscan_emu.log";
static const WCHAR g_data_path[] = L"\\??\\C:\\usbscan_emu.data";

/* ---- log lines ---- */

typedef struct scanner_line LINE;

/* Every line starts with milliseconds since DriverEntry and the event word. */
static void begin(LINE *l, const char *event)
{
    LARGE_INTEGER now;
    ULONGLONG ms;
    KeQuerySystemTime(&now);
    ms = (ULONGLONG)(now.QuadPart - g_start_time.QuadPart) / 10000u;
    scanner_line_begin(l, "");
    scanner_line_dec(l, (ULONG)ms);
    scanner_line_char(l, ' ');
    scanner_line_str(l, event);
}

static void emit(LINE *l)
{
    IO_STATUS_BLOCK iosb;
    scanner_line_char(l, '\n');
    if (g_log)
        ZwWriteFile(g_log, NULL, NULL, NULL, &iosb, l->text, l->length, NULL, NULL);
}

/* A line of the scanner model's, with its time. */
static void log_scanner_line(void *world, const struct scanner_line *line)
{
    LINE l;
    (void)world;
    begin(&l, line->text);
    emit(&l);
}

/* "EVENT N": a line about one device. */
static void begin_device(LINE *l, const char *event, ULONG number)
{
    begin(l, event);
    scanner_line_char(l, ' ');
    scanner_line_dec(l, number);
}

static void open_log(void)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    RtlInitUnicodeString(&path, g_log_path);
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
    return c == L' ' || c == L'\t' || c == L',' || c == L';';
}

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
        if (!digits || (i < chars && s[i] && !is_space(s[i])) || count == max)
            return -1;
        out[count++] = v;
    }
    return (int)count;
}

/* Reads a REG_DWORD as one number or a REG_SZ as a list; absent gives 0 numbers. */
static int read_numbers(HANDLE key, const WCHAR *name, ULONG *out, ULONG max)
{
    static UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2048];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    UNICODE_STRING value_name;
    ULONG got;
    if (!key)
        return 0;
    RtlInitUnicodeString(&value_name, name);
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer,
                                    sizeof(buffer), &got)))
        return 0;
    if (info->Type == REG_DWORD && info->DataLength == 4 && max) {
        out[0] = *(ULONG *)info->Data;
        return 1;
    }
    if (info->Type == REG_SZ || info->Type == REG_EXPAND_SZ)
        return parse_numbers((const WCHAR *)info->Data, info->DataLength / sizeof(WCHAR), out, max);
    return -1;
}

static void log_bad_setting(const WCHAR *name)
{
    LINE l;
    begin(&l, "bad-setting ");
    while (*name)
        scanner_line_char(&l, (char)*name++);
    emit(&l);
}

/* A setting of groups of four numbers, at most max_groups of them: gives the number of groups,
 * none for a setting that is absent or is not whole groups. */
static ULONG read_groups(HANDLE key, const WCHAR *name, ULONG *out, ULONG max_groups)
{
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
    return n == 1 ? v : fallback;
}

/* The scanner's plan, a REG_SZ in the model's text; absent gives the default plan. */
static void read_plan(HANDLE key, const WCHAR *name)
{
    static UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + MAX_PLAN_TEXT * sizeof(WCHAR)];
    static char text[MAX_PLAN_TEXT];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    UNICODE_STRING value_name;
    const WCHAR *w;
    ULONG got, i, chars;
    uint32_t bad_at;
    NTSTATUS status;
    if (!key)
        return;
    RtlInitUnicodeString(&value_name, name);
    status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof(buffer),
                             &got);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return;
    if (!NT_SUCCESS(status) || info->Type != REG_SZ) {
        log_bad_setting(name);
        return;
    }
    w = (const WCHAR *)info->Data;
    chars = info->DataLength / sizeof(WCHAR);
    for (i = 0; i < chars && i < MAX_PLAN_TEXT && w[i]; ++i)
        text[i] = w[i] < 0x80 ? (char)w[i] : '?';
    if (!scanner_plan_read(&g_scanner.plan, text, i, g_plan_states, MAX_PLAN_STATES, &bad_at))
        log_bad_setting(name);
}

static void read_settings(PUNICODE_STRING registry_path)
{
    OBJECT_ATTRIBUTES oa;
    UNICODE_STRING sub;
    HANDLE service = NULL, params = NULL;
    ULONG numbers[MAX_DEVICES * 4 + 1];
    ULONG i;

    InitializeObjectAttributes(&oa, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (NT_SUCCESS(ZwOpenKey(&service, KEY_READ, &oa))) {
        RtlInitUnicodeString(&sub, L"Parameters");
        InitializeObjectAttributes(&oa, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, NULL);
        if (!NT_SUCCESS(ZwOpenKey(&params, KEY_READ, &oa)))
            params = NULL;
    }

    /* Devices: groups of four numbers "number flags vid pid". */
    g_device_count = read_groups(params, L"Devices", numbers, MAX_DEVICES);
    for (i = 0; i < g_device_count; ++i) {
        const ULONG *g = &numbers[4 * i];
        g_devices[i].number = g[0];
        g_devices[i].flags = g[1];
        g_devices[i].vid = (USHORT)g[2];
        g_devices[i].pid = (USHORT)g[3];
        if (g[1] & FLAG_TARGET)
            g_scanner.device = g[0];
    }

    read_plan(params, L"Scanner");
    g_keep_data = read_one(params, L"KeepData", 0);
    g_bcd = read_one(params, L"BcdDevice", 0x0100);
    g_language = read_one(params, L"LanguageId", 0x0409);

    if (params)
        ZwClose(params);
    if (service)
        ZwClose(service);
}

static void log_settings(void)
{
    LINE l;
    ULONG i;
    begin(&l, "start");
    scanner_line_plan(&l, &g_scanner.plan);
    scanner_line_field_dec(&l, "keep-data", g_keep_data);
    scanner_line_field_dec(&l, "faults", g_scanner.plan.fault_count);
    /* Which build of the driver this is: a 64-bit Windows loads only the x86-64 one. */
    scanner_line_field_dec(&l, "bits", (ULONG)(sizeof(void *) * 8));
    emit(&l);
    for (i = 0; i < g_device_count; ++i) {
        begin_device(&l, "device", g_devices[i].number);
        scanner_line_field_hex(&l, "vid", g_devices[i].vid, 4);
        scanner_line_field_hex(&l, "pid", g_devices[i].pid, 4);
        /* Where a capture of the run puts it on USB; the still-image driver itself shows none. */
        scanner_line_field_hex(&l, "bcd", g_bcd, 4);
        scanner_line_usb_place(&l, g_devices[i].number);
        if (g_devices[i].flags & FLAG_TARGET)
            scanner_line_str(&l, " target");
        if (g_devices[i].flags & FLAG_DESCRIPTOR_FAILS)
            scanner_line_str(&l, " descriptor-fails");
        emit(&l);
    }
}

/* ---- the scanner's hooks ---- */

/* Hold: the harness lets the burn go on by creating the release file. */
static int release_given(void *world)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    HANDLE h;
    (void)world;
    RtlInitUnicodeString(&path, g_release_path);
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &iosb, NULL, 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0)))
        return 0;
    ZwClose(h);
    return 1;
}

/* A hash says the bytes are very likely the image; the bytes themselves prove it. Each data
 * transfer replaces what an earlier one kept. */
static int keep_piece(void *world, const uint8_t *p, uint32_t n, int first)
{
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    HANDLE h;
    NTSTATUS status;
    (void)world;
    RtlInitUnicodeString(&path, g_data_path);
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwCreateFile(&h, (first ? GENERIC_WRITE : FILE_APPEND_DATA) | SYNCHRONIZE, &oa,
                                 &iosb, NULL, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                                 first ? FILE_OVERWRITE_IF : FILE_OPEN_IF,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0)))
        return 0;
    status = n ? ZwWriteFile(h, NULL, NULL, NULL, &iosb, (PVOID)p, n, NULL, NULL) : STATUS_SUCCESS;
    ZwClose(h);
    return NT_SUCCESS(status) && (!n || iosb.Information == n);
}

/* ---- the IRPs ---- */

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* A failed transfer's status as the USB stack under a still-image driver gives it: a halted
 * pipe (USBD_STATUS_STALL_PID) is STATUS_UNSUCCESSFUL, which Win32 shows as ERROR_GEN_FAILURE;
 * a removed device (USBD_STATUS_DEVICE_GONE) is STATUS_DEVICE_NOT_CONNECTED, shown as
 * ERROR_DEVICE_NOT_CONNECTED; anything else an I/O error. */
static NTSTATUS failure_status(enum scanner_fault_mode mode)
{
    switch (mode) {
    case SCANNER_FAULT_STALL:
        return STATUS_UNSUCCESSFUL;
    case SCANNER_FAULT_NODEV:
        return STATUS_DEVICE_NOT_CONNECTED;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

/* A transfer as the scanner left it: a failed one ends with its mode's status; one it never
 * completes runs into the timeout that usbscan puts on its pipes. */
static NTSTATUS finish_transfer(PIRP irp, const struct scanner_outcome *o)
{
    if (o->result == SCANNER_FAILED)
        return finish(irp, failure_status(o->fault), 0);
    if (o->result == SCANNER_SILENT)
        return finish(irp, STATUS_IO_TIMEOUT, 0);
    return finish(irp, STATUS_SUCCESS, o->moved);
}

static EMU_DEVICE *device_of(PDEVICE_OBJECT object)
{
    return ((DEVICE_EXTENSION *)object->DeviceExtension)->device;
}

static void log_refused(const char *what, EMU_DEVICE *d, ULONG n)
{
    LINE l;
    begin_device(&l, what, d->number);
    scanner_line_field_dec(&l, "len", n);
    scanner_line_str(&l, " not-target");
    emit(&l);
}

static NTSTATUS NTAPI on_write(PDEVICE_OBJECT object, PIRP irp)
{
    EMU_DEVICE *d = device_of(object);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    struct scanner_outcome o;

    if (!(d->flags & FLAG_TARGET)) {
        log_refused("write", d, s->Parameters.Write.Length);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    scanner_write(&g_scanner, irp->AssociatedIrp.SystemBuffer, s->Parameters.Write.Length, 1, &o);
    return finish_transfer(irp, &o);
}

static NTSTATUS NTAPI on_read(PDEVICE_OBJECT object, PIRP irp)
{
    EMU_DEVICE *d = device_of(object);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    struct scanner_outcome o;

    if (!(d->flags & FLAG_TARGET)) {
        log_refused("read", d, s->Parameters.Read.Length);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    scanner_read(&g_scanner, irp->AssociatedIrp.SystemBuffer, s->Parameters.Read.Length, &o);
    return finish_transfer(irp, &o);
}

static NTSTATUS NTAPI on_ioctl(PDEVICE_OBJECT object, PIRP irp)
{
    EMU_DEVICE *d = device_of(object);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
    USHORT *rec = irp->AssociatedIrp.SystemBuffer;
    LINE l;

    if (code != STILL_IMAGE_IOCTL_GET_DEVICE_DESCRIPTOR) {
        begin_device(&l, "ioctl", d->number);
        scanner_line_field_hex(&l, "code", code, 8);
        emit(&l);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    begin_device(&l, "descriptor", d->number);
    if (d->flags & FLAG_DESCRIPTOR_FAILS) {
        scanner_line_str(&l, " fail");
        emit(&l);
        return finish(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    if (out_len < STILL_IMAGE_DESCRIPTOR_SIZE) {
        scanner_line_field_dec(&l, "out", out_len);
        scanner_line_str(&l, " too-small");
        emit(&l);
        return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    rec[0] = d->vid;
    rec[1] = d->pid;
    rec[2] = (USHORT)g_bcd;
    rec[3] = (USHORT)g_language;
    scanner_line_field_hex(&l, "vid", d->vid, 4);
    scanner_line_field_hex(&l, "pid", d->pid, 4);
    emit(&l);
    return finish(irp, STATUS_SUCCESS, STILL_IMAGE_DESCRIPTOR_SIZE);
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
    if (s->MajorFunction == IRP_MJ_CREATE || s->MajorFunction == IRP_MJ_CLOSE) {
        begin_device(&l, s->MajorFunction == IRP_MJ_CREATE ? "open" : "close",
                     device_of(object)->number);
        if (s->MajorFunction == IRP_MJ_CREATE)
            scanner_line_field_dec(&l, "caller-bits", caller_bits(irp));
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
        if (g_devices[i].linked) {
            make_name(buf, L"\\DosDevices\\" WIDE(STILL_IMAGE_DEVICE_BASENAME), g_devices[i].number);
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

    KeQuerySystemTime(&g_start_time);
    scanner_init(&g_scanner);
    g_scanner.log = log_scanner_line;
    g_scanner.released = release_given;
    open_log();
    read_settings(registry_path);
    if (g_keep_data)
        g_scanner.keep = keep_piece;
    log_settings();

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
        d->object = object;
        ((DEVICE_EXTENSION *)object->DeviceExtension)->device = d;
        object->Flags |= DO_BUFFERED_IO;
        object->Flags &= ~DO_DEVICE_INITIALIZING;

        make_name(link_buf, L"\\DosDevices\\" WIDE(STILL_IMAGE_DEVICE_BASENAME), d->number);
        RtlInitUnicodeString(&link, link_buf);
        status = IoCreateSymbolicLink(&link, &name);
        if (!NT_SUCCESS(status))
            goto fail;
        d->linked = TRUE;
    }
    begin(&l, "up");
    emit(&l);
    return STATUS_SUCCESS;

fail:
    begin(&l, "start-failed");
    scanner_line_field_hex(&l, "status", (ULONG)status, 8);
    scanner_line_field_dec(&l, "device", g_devices[i].number);
    emit(&l);
    remove_devices();
    if (g_log) {
        ZwClose(g_log);
        g_log = NULL;
    }
    return status;
}

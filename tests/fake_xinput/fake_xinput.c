/*
 * Stand-in for the controller library the service drives, for the black-box tests.
 *
 * Built once per variant (see CMakeLists.txt); FAKE_XINPUT_VARIANT names the variant and
 * FAKE_XINPUT_EXPORTS says how many of the seven entry points it exports, in the order
 * GetState, SetState, GetCapabilities, Enable, GetBatteryInformation, GetKeystroke,
 * GetAudioDeviceIds.
 *
 * Environment:
 *   FAKE_XINPUT_LOG           file to append the records to (none: nothing is recorded).
 *   FAKE_XINPUT_DISCONNECTED  comma-separated user indexes whose SetState reports
 *                             "not connected" (still recorded).
 *   FAKE_XINPUT_HANG          comma-separated user indexes whose SetState calls, all but the
 *                             first for each, hang: recorded on entry, they return only after
 *                             FAKE_XINPUT_HANG_MS milliseconds (default 3000).
 *   FAKE_XINPUT_LATE          comma-separated <userIndex>:<call> pairs: that SetState call of the
 *                             index (counted from 1), or every one for a call of *, applies its
 *                             levels only as it returns, FAKE_XINPUT_LATE_MS milliseconds
 *                             (default 500) after its entry, as a driver that applies them when
 *                             its call returns. It records "enter" on entry and "set" as it returns.
 *                             FAKE_XINPUT_LATE_MS may also be a range, <low>-<high>: each late call
 *                             then takes a time drawn from it.
 *
 * Records, one per line, each flushed at once, in the order the calls applied their levels:
 *   load <variant>
 *   enter <monotonic microseconds> <userIndex> <left> <right>
 *   set <monotonic microseconds> <userIndex> <left> <right> <returned>
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_XINPUT_VARIANT
#error "FAKE_XINPUT_VARIANT must name the variant"
#endif
#ifndef FAKE_XINPUT_EXPORTS
#error "FAKE_XINPUT_EXPORTS must give the number of exported entry points"
#endif

#ifdef _WIN32
#include <windows.h>
#define FAKE_EXPORT __declspec(dllexport)
#else
#include <pthread.h>
#include <time.h>
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

#define DEVICE_NOT_CONNECTED 1167u

struct vibration {
    uint16_t left;
    uint16_t right;
};

#define MAX_INDEXES 64

static FILE *log_file;

struct index_list {
    uint32_t indexes[MAX_INDEXES];
    unsigned calls[MAX_INDEXES]; /* SetState calls so far, for FAKE_XINPUT_HANG */
    size_t count;
};

static struct index_list disconnected, hanging;
static unsigned long hang_ms = 3000;

/* FAKE_XINPUT_LATE: the chosen calls, and each index's calls so far. */
#define EVERY_CALL 0u
struct late_call {
    uint32_t user_index;
    unsigned call; /* from 1, or EVERY_CALL */
};
static struct late_call late_calls[MAX_INDEXES];
static size_t late_count;
static struct index_list late_indexes;
static unsigned long late_ms = 500, late_ms_high = 500;

#ifdef _WIN32
static SRWLOCK log_lock = SRWLOCK_INIT;
static void lock(void) { AcquireSRWLockExclusive(&log_lock); }
static void unlock(void) { ReleaseSRWLockExclusive(&log_lock); }

static uint64_t monotonic_us(void)
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    uint64_t f = (uint64_t)frequency.QuadPart, c = (uint64_t)counter.QuadPart;
    return c / f * 1000000u + c % f * 1000000u / f;
}

static void sleep_ms(unsigned long ms) { Sleep((DWORD)ms); }

/* The path may hold characters outside the ANSI code page, so it is read and opened wide. */
static FILE *open_log(void)
{
    wchar_t path[4096];
    DWORD n = GetEnvironmentVariableW(L"FAKE_XINPUT_LOG", path, sizeof path / sizeof path[0]);
    if (n == 0 || n >= sizeof path / sizeof path[0])
        return NULL;
    return _wfopen(path, L"ab");
}
#else
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static void lock(void) { pthread_mutex_lock(&log_lock); }
static void unlock(void) { pthread_mutex_unlock(&log_lock); }

static uint64_t monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

static void sleep_ms(unsigned long ms)
{
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0)
        ;
}

static FILE *open_log(void)
{
    const char *path = getenv("FAKE_XINPUT_LOG");
    return path && *path ? fopen(path, "ab") : NULL;
}
#endif

static void read_list(const char *name, struct index_list *out)
{
    const char *list = getenv(name);
    if (!list)
        return;
    while (*list && out->count < MAX_INDEXES) {
        char *end;
        unsigned long index = strtoul(list, &end, 10);
        if (end != list)
            out->indexes[out->count++] = (uint32_t)index;
        list = strchr(end, ',');
        if (!list)
            break;
        ++list;
    }
}

/* The position of user_index in the list, or -1. */
static long find(const struct index_list *list, uint32_t user_index)
{
    for (size_t i = 0; i < list->count; ++i)
        if (list->indexes[i] == user_index)
            return (long)i;
    return -1;
}

/* Reads FAKE_XINPUT_LATE's <userIndex>:<call> pairs; a pair that does not parse is skipped. */
static void read_late_calls(void)
{
    const char *list = getenv("FAKE_XINPUT_LATE");
    while (list && *list && late_count < MAX_INDEXES) {
        char *end;
        struct late_call entry = {(uint32_t)strtoul(list, &end, 10), EVERY_CALL};
        int valid = end != list && *end == ':';
        if (valid && end[1] == '*') {
            end += 2;
        } else if (valid) {
            const char *call = end + 1;
            entry.call = (unsigned)strtoul(call, &end, 10);
            valid = end != call && entry.call > 0;
        }
        if (valid) {
            late_calls[late_count++] = entry;
            if (find(&late_indexes, entry.user_index) < 0)
                late_indexes.indexes[late_indexes.count++] = entry.user_index;
        }
        list = strchr(end, ',');
        if (list)
            ++list;
    }
}

/* Counts this call of user_index; whether it is one of the late ones. Under the log lock. */
static int count_late(uint32_t user_index)
{
    long slot = find(&late_indexes, user_index);
    if (slot < 0)
        return 0;
    unsigned call = ++late_indexes.calls[slot];
    for (size_t i = 0; i < late_count; ++i)
        if (late_calls[i].user_index == user_index &&
            (late_calls[i].call == EVERY_CALL || late_calls[i].call == call))
            return 1;
    return 0;
}

__attribute__((constructor)) static void on_load(void)
{
    read_list("FAKE_XINPUT_DISCONNECTED", &disconnected);
    read_list("FAKE_XINPUT_HANG", &hanging);
    read_late_calls();
    const char *ms = getenv("FAKE_XINPUT_HANG_MS");
    if (ms && *ms)
        hang_ms = strtoul(ms, NULL, 10);
    const char *late = getenv("FAKE_XINPUT_LATE_MS");
    if (late && *late) {
        char *end;
        late_ms = late_ms_high = strtoul(late, &end, 10);
        if (*end == '-')
            late_ms_high = strtoul(end + 1, NULL, 10);
        if (late_ms_high < late_ms)
            late_ms_high = late_ms;
    }
    log_file = open_log();
    if (log_file) {
        fprintf(log_file, "load %s\n", FAKE_XINPUT_VARIANT);
        fflush(log_file);
    }
}

FAKE_EXPORT uint32_t XInputGetState(uint32_t user_index, void *state)
{
    (void)user_index;
    (void)state;
    return DEVICE_NOT_CONNECTED;
}

/* Under the log lock. */
static void record_set(uint32_t user_index, const struct vibration *vibration, uint32_t result)
{
    if (log_file) {
        fprintf(log_file, "set %llu %lu %u %u %lu\n", (unsigned long long)monotonic_us(),
                (unsigned long)user_index, (unsigned)vibration->left, (unsigned)vibration->right,
                (unsigned long)result);
        fflush(log_file);
    }
}

FAKE_EXPORT uint32_t XInputSetState(uint32_t user_index, struct vibration *vibration)
{
    uint32_t result = find(&disconnected, user_index) >= 0 ? DEVICE_NOT_CONNECTED : 0u;
    int hang = 0;
    lock();
    int late = count_late(user_index);
    unsigned long late_for = late ? late_ms + (unsigned long)rand() % (late_ms_high - late_ms + 1) : 0;
    if (!late) {
        record_set(user_index, vibration, result);
    } else if (log_file) {
        fprintf(log_file, "enter %llu %lu %u %u\n", (unsigned long long)monotonic_us(),
                (unsigned long)user_index, (unsigned)vibration->left, (unsigned)vibration->right);
        fflush(log_file);
    }
    long slot = find(&hanging, user_index);
    if (slot >= 0)
        hang = hanging.calls[slot]++ > 0;
    unlock();
    if (late) {
        sleep_ms(late_for);
        lock();
        record_set(user_index, vibration, result);
        unlock();
    }
    if (hang)
        sleep_ms(hang_ms);
    return result;
}

FAKE_EXPORT uint32_t XInputGetCapabilities(uint32_t user_index, uint32_t flags, void *capabilities)
{
    (void)user_index;
    (void)flags;
    (void)capabilities;
    return DEVICE_NOT_CONNECTED;
}

#if FAKE_XINPUT_EXPORTS >= 6
/* The real entry point returns nothing. */
FAKE_EXPORT void XInputEnable(int enable)
{
    (void)enable;
}

FAKE_EXPORT uint32_t XInputGetBatteryInformation(uint32_t user_index, uint8_t device_type,
                                                 void *information)
{
    (void)user_index;
    (void)device_type;
    (void)information;
    return DEVICE_NOT_CONNECTED;
}

FAKE_EXPORT uint32_t XInputGetKeystroke(uint32_t user_index, uint32_t reserved, void *keystroke)
{
    (void)user_index;
    (void)reserved;
    (void)keystroke;
    return DEVICE_NOT_CONNECTED;
}
#endif

#if FAKE_XINPUT_EXPORTS >= 7
FAKE_EXPORT uint32_t XInputGetAudioDeviceIds(uint32_t user_index, uint16_t *render_id,
                                             uint32_t *render_count, uint16_t *capture_id,
                                             uint32_t *capture_count)
{
    (void)user_index;
    (void)render_id;
    (void)render_count;
    (void)capture_id;
    (void)capture_count;
    return DEVICE_NOT_CONNECTED;
}
#endif

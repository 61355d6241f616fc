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
 *
 * Records, one per line, each flushed at once:
 *   load <variant>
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

#define MAX_DISCONNECTED 64

static FILE *log_file;
static uint32_t disconnected[MAX_DISCONNECTED];
static size_t disconnected_count;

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

static FILE *open_log(void)
{
    const char *path = getenv("FAKE_XINPUT_LOG");
    return path && *path ? fopen(path, "ab") : NULL;
}
#endif

static void read_disconnected(void)
{
    const char *list = getenv("FAKE_XINPUT_DISCONNECTED");
    if (!list)
        return;
    while (*list && disconnected_count < MAX_DISCONNECTED) {
        char *end;
        unsigned long index = strtoul(list, &end, 10);
        if (end != list)
            disconnected[disconnected_count++] = (uint32_t)index;
        list = strchr(end, ',');
        if (!list)
            break;
        ++list;
    }
}

static int is_disconnected(uint32_t user_index)
{
    for (size_t i = 0; i < disconnected_count; ++i)
        if (disconnected[i] == user_index)
            return 1;
    return 0;
}

__attribute__((constructor)) static void on_load(void)
{
    read_disconnected();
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

FAKE_EXPORT uint32_t XInputSetState(uint32_t user_index, struct vibration *vibration)
{
    uint32_t result = is_disconnected(user_index) ? DEVICE_NOT_CONNECTED : 0u;
    lock();
    if (log_file) {
        fprintf(log_file, "set %llu %lu %u %u %lu\n", (unsigned long long)monotonic_us(),
                (unsigned long)user_index, (unsigned)vibration->left, (unsigned)vibration->right,
                (unsigned long)result);
        fflush(log_file);
    }
    unlock();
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

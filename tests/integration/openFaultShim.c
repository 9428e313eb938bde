// Preloaded into tessad by the cache tests to make opens fail the way a full descriptor table
// or a failing disk makes them fail, without exhausting anything.
//   TESSAD_FAULT_OPEN_FLAG, TESSAD_FAULT_OPEN_SUFFIX: while the flag file exists, read-only
//     opens of paths ending in the suffix fail with EMFILE.
//   TESSAD_FAULT_NO_TMPFILE: unnamed-file opens fail with EOPNOTSUPP, as on a file system that
//     cannot make them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int InjectedFailure(const char* path, int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE)
        return getenv("TESSAD_FAULT_NO_TMPFILE") != NULL ? EOPNOTSUPP : 0;
    const char* flag = getenv("TESSAD_FAULT_OPEN_FLAG");
    const char* suffix = getenv("TESSAD_FAULT_OPEN_SUFFIX");
    if (flag == NULL || suffix == NULL || (flags & O_ACCMODE) != O_RDONLY)
        return 0;
    size_t length = strlen(path), suffixLength = strlen(suffix);
    if (length < suffixLength || strcmp(path + length - suffixLength, suffix) != 0)
        return 0;
    return access(flag, F_OK) == 0 ? EMFILE : 0;
}

static mode_t ModeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

// The real functions, found once before the program runs any thread.
static int (*next_open)(const char*, int, ...);
static int (*next_open64)(const char*, int, ...);
static int (*next_openat)(int, const char*, int, ...);
static int (*next_openat64)(int, const char*, int, ...);

__attribute__((constructor)) static void FindRealFunctions(void) {
    next_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    next_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    next_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    next_openat64 = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
}

#define FORWARD_OPENAT(name)                                    \
    int name(int directory, const char* path, int flags, ...) { \
        va_list arguments;                                      \
        va_start(arguments, flags);                             \
        mode_t mode = ModeOf(flags, arguments);                 \
        va_end(arguments);                                      \
        int failure = InjectedFailure(path, flags);             \
        if (failure != 0) {                                     \
            errno = failure;                                    \
            return -1;                                          \
        }                                                       \
        if (next_##name == NULL)                                \
            FindRealFunctions();                                \
        return next_##name(directory, path, flags, mode);       \
    }

#define FORWARD_OPEN(name)                          \
    int name(const char* path, int flags, ...) {    \
        va_list arguments;                          \
        va_start(arguments, flags);                 \
        mode_t mode = ModeOf(flags, arguments);     \
        va_end(arguments);                          \
        int failure = InjectedFailure(path, flags); \
        if (failure != 0) {                         \
            errno = failure;                        \
            return -1;                              \
        }                                           \
        if (next_##name == NULL)                    \
            FindRealFunctions();                    \
        return next_##name(path, flags, mode);      \
    }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)

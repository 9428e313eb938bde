// Host utility library: process-stopping checks, feature-state set-up, bounded formatting,
// hashing, and the mapping of the service's fixed paths under TESSAD_ROOT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Writes the printf-style message (fmt, sourcePath, line) to standard error and aborts.
[[noreturn]] void Panic(const char* fmt, const char* sourcePath, int line);

// Stops the process with "VERIFY <file>:<line>" when the condition does not hold.
#define UTIL_VERIFY(cond, sourcePath)                       \
    do {                                                    \
        if (!(cond))                                        \
            Panic("VERIFY %s:%d \n", sourcePath, __LINE__); \
    } while (0)

// Called once at process start, before anything else reads feature switches.
void FeatureState_Init();

// snprintf that always terminates the buffer; returns the would-be length, or -1 on error.
int Str_Snprintf(char* buffer, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// SHA-256 (FIPS 180-4) of the given bytes into a 32-byte digest. Returns false on failure.
bool CryptoHash_ComputeSHA256(const void* data, size_t length, uint8_t digest[32]);

// A fixed run-time path of the service, prefixed with $TESSAD_ROOT when that is set, so that
// tests and the demo run unprivileged in a directory of their own.
std::string Util_HostPath(std::string_view fixedPath);

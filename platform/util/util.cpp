#include "platform/util/util.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Panic(const char* fmt, const char* sourcePath, int line) {
    std::fprintf(stderr, fmt, sourcePath, line);
    std::fflush(stderr);
    std::abort();
}

void FeatureState_Init() {
    // The host keeps no feature switches that this service consults; the call marks the point
    // after which they would be valid.
}

int Str_Snprintf(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int written = std::vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return written;
}

bool CryptoHash_ComputeSHA256(const void* data, size_t length, uint8_t digest[32]) {
    unsigned int digestLength = 0;
    return EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) == 1 &&
           digestLength == 32;
}

std::string Util_HostPath(std::string_view fixedPath) {
    const char* root = std::getenv("TESSAD_ROOT");
    std::string path = root != nullptr ? root : "";
    path += fixedPath;
    return path;
}

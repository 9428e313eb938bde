#include "platform/util/util.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
    // Fetched once: EVP_sha256() makes every digest look the implementation up again, under
    // the library's locks, which cost more than hashing a short path.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // One context per thread, reused: creating one is an allocation per digest.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
    unsigned int digestLength = 0;
    return sha256 != nullptr && context &&
           EVP_DigestInit_ex2(context.get(), sha256, nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), data, length) == 1 &&
           EVP_DigestFinal_ex(context.get(), digest, &digestLength) == 1 && digestLength == 32;
}

std::string Util_HostPath(std::string_view fixedPath) {
    const char* root = std::getenv("TESSAD_ROOT");
    std::string path = root != nullptr ? root : "";
    path += fixedPath;
    return path;
}

/*
 * SetExitHandler stores one function pointer atomically. QuickExit takes it out with exchange, so
 * the handler runs at most once even when two threads exit together, then flushes the logs and
 * calls _exit, which skips destructors and atexit handlers. InitSSL loads the crypto library's
 * configuration, from the named file if one is given. A failure becomes an Exception carrying the
 * library's queued error text.
 */
#include "platform/plinth/process.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include <atomic>

#include "platform/plinth/exception.h"
#include "platform/plinth/log.h"

namespace Plinth::System {
namespace {

std::atomic<ExitHandler> exitHandler{nullptr};

}  // namespace

void SetExitHandler(ExitHandler handler) {
    exitHandler.store(handler);
}

void QuickExit(int status) {
    if (ExitHandler handler = exitHandler.exchange(nullptr))
        handler();
    Service::FlushLogs();
    ::_exit(status & 0xff);
}

}  // namespace Plinth::System

namespace Plinth::Ssl {

void InitSSL(const std::string& configFile) {
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (settings == nullptr)
        throw Exception("Failed to initialize the crypto library");
    if (!configFile.empty())
        OPENSSL_INIT_set_config_filename(settings, configFile.c_str());
    int ok = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
    OPENSSL_INIT_free(settings);
    if (ok != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        throw Exception(std::string("Failed to initialize the crypto library: ") + reason);
    }
}

}  // namespace Plinth::Ssl

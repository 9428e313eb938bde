/*
 * Bridges the C callback interface to C++ operation objects. A call's callback data is a
 * heap-allocated shared_ptr to its TamberOp, which keeps the operation alive until ResultCbWrapper
 * has passed the final Result or InvalidState event to the virtual handlers and deleted that
 * reference. OfflineFromCfg wraps that data together with a reference to the offline handle, so
 * the handle also outlives the load.
 */
#include <memory>

#include "platform/tamber/tamber.h"

namespace TamberCpp {
namespace {

// The library's reference to an operation, alive from MakeData to the final event.
using OpReference = std::shared_ptr<TamberOp>;

// Keeps an offline handle alive while its load runs, then hands the events on.
struct LoadingOffline {
    std::shared_ptr<TamberOffline> offline;
    void* opData;
};

void ForwardLoadEvent(void* data, const TamberEvent* event) {
    auto* loading = static_cast<LoadingOffline*>(data);
    TamberOp::ResultCbWrapper(loading->opData, event);
    // The handler runs before the delete, so the handle is still alive during it. The delete may
    // then free the handle, if this wrapper held its last reference.
    if (event->kind != TamberEventKind::Progress)
        delete loading;
}

}  // namespace

void TamberOp::Prepare(const std::string& name) {
    rpcName = name;
}

void TamberOp::Reset() {
    rpcName.clear();
}

void* TamberOp::MakeData() {
    // A new reference is made for each call, because ResultCbWrapper deletes the one it was given
    // at that call's final event.
    return new OpReference(shared_from_this());
}

std::string TamberOp::GetRpcName() const {
    return rpcName;
}

void TamberOp::ResultCbWrapper(void* callbackData, const TamberEvent* event) {
    auto* reference = static_cast<OpReference*>(callbackData);
    TamberOp& op = **reference;
    switch (event->kind) {
        case TamberEventKind::Progress:
            op.OnProgress(event->done, event->total);
            return;
        case TamberEventKind::Result: {
            std::string text = event->errorText != nullptr ? event->errorText : "";
            // For example, the name "Load" and the text "bad key" give "Load: bad key". Success
            // text is left as it is.
            if (event->errorCode != kTamberOk && !op.rpcName.empty())
                text = op.rpcName + ": " + text;
            op.OnResult(TamberResult(event->errorCode, std::move(text)));
            break;
        }
        case TamberEventKind::InvalidState:
            op.OnInvalidState(event->state);
            break;
    }
    // Progress returned above, so only the final event frees the reference, which may destroy the
    // operation once its handler has returned.
    delete reference;
}

std::shared_ptr<TamberOffline> MakePtr(TamberOffline* offline) {
    if (offline == nullptr)
        return {};
    return std::shared_ptr<TamberOffline>(offline, TamberOffline_Free);
}

std::shared_ptr<TamberOnline> MakePtr(TamberOnline* client) {
    if (client == nullptr)
        return {};
    return std::shared_ptr<TamberOnline>(client, TamberOnline_Free);
}

bool OfflineFromCfg(const std::shared_ptr<TamberOffline>& offline,
                    const std::shared_ptr<TamberOp>& op, const std::string& configPath,
                    bool strictKeys, bool requireSocket, const char* socketOverride,
                    const char* nameOverride, const char* baseDirectory) {
    // When the load cannot be queued, its events have already run by the time this returns, and
    // ForwardLoadEvent has already deleted this wrapper.
    auto* loading = new LoadingOffline{offline, op->MakeData()};
    return TamberOffline_LoadFromCfg(offline.get(), ForwardLoadEvent, loading, configPath.c_str(),
                                     strictKeys, requireSocket, socketOverride, nameOverride,
                                     baseDirectory);
}

}  // namespace TamberCpp

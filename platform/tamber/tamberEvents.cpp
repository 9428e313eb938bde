/*
 * Turns a result, progress or invalid-state record into a TamberEvent and calls the caller's
 * callback with it. The direct functions call it at once. Post copies the event into a heap
 * Delivery and registers it as a zero-delay, one-shot poll timer. If registration fails, it
 * delivers on the calling thread and returns false.
 */
#include "platform/tamber/tamberEvents.h"

#include <memory>

#include "platform/poll/poll.h"

namespace Tamber::Internal {
namespace {

// Holds its own copy of the text, so event.errorText stays valid until the callback returns.
struct Delivery {
    TamberCallback callback;
    void* data;
    TamberEventKind kind;
    int code;
    std::string text;
    int state;
};

void Deliver(void* pending) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(pending));
    TamberEvent event{delivery->kind, delivery->code, delivery->text.c_str(), 0, 0,
                      delivery->state};
    delivery->callback(delivery->data, &event);
}

bool Post(std::unique_ptr<Delivery> delivery) {
    // The Delivery is released only after registration succeeds; Deliver then takes ownership and
    // frees it after the callback.
    if (Poll_CB_RTime(Deliver, delivery.get(), 0, false, nullptr) != 0) {
        delivery.release();
        return true;
    }
    Deliver(delivery.release());
    return false;
}

}  // namespace

void DeliverResult(TamberCallback callback, void* data, int code, const std::string& text) {
    // The text pointer is valid only while the callback runs.
    TamberEvent event{TamberEventKind::Result, code, text.c_str(), 0, 0, 0};
    callback(data, &event);
}

void DeliverProgress(TamberCallback callback, void* data, uint64_t done, uint64_t total) {
    TamberEvent event{TamberEventKind::Progress, kTamberOk, "", done, total, 0};
    callback(data, &event);
}

bool PostResult(TamberCallback callback, void* data, int code, std::string text) {
    return Post(std::make_unique<Delivery>(
        Delivery{callback, data, TamberEventKind::Result, code, std::move(text), 0}));
}

bool PostInvalidState(TamberCallback callback, void* data, int state) {
    return Post(std::make_unique<Delivery>(
        Delivery{callback, data, TamberEventKind::InvalidState, kTamberOk, "", state}));
}

}  // namespace Tamber::Internal

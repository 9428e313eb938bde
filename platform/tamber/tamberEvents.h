// Delivery of a call's events to its caller on the poll thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/tamber/tamber.h"

namespace Tamber::Internal {

// Deliver now: for code that already runs on the poll thread.
void DeliverResult(TamberCallback callback, void* data, int code, const std::string& text);
void DeliverProgress(TamberCallback callback, void* data, uint64_t done, uint64_t total);

// Queue for the poll thread, for calls made on other threads or under the library's own locks.
// Returns false when the loop is not initialised; the event was then delivered at once.
bool PostResult(TamberCallback callback, void* data, int code, std::string text);
bool PostInvalidState(TamberCallback callback, void* data, int state);

}  // namespace Tamber::Internal

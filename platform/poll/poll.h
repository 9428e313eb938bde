// The host poll library: one event loop per process that runs callbacks when a descriptor is
// ready or a timer is due. Any thread may register or remove callbacks; the callbacks run on
// whichever thread calls Poll_Loop. Registering from another thread wakes a loop that is blocked,
// so a new zero-delay timer runs promptly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

// Exchanged with Poll_InitDefaultEx. Byte 0 is the record's version (1); the rest is reserved
// and must be zero, so that later versions can add fields without changing the size.
struct PollOptions {
    uint8_t version = 1;
    uint8_t reserved[47] = {};
};
static_assert(sizeof(PollOptions) == 48);

using PollerFunction = void (*)(void* clientData);

// A callback's lock is shared with the loop, so that the owner of the callback's data may free
// both as soon as it has removed the registration, even while the loop waits for the lock.
using PollLock = std::shared_ptr<std::mutex>;

// Identifies one registration; 0 is never a valid id.
using PollCallbackId = uint64_t;

enum class PollDeviceEvent { Readable, Writable };

// Returns 0, or an errno value: EINVAL for an options record this library does not know,
// EALREADY when already initialised, or why the loop's descriptors could not be made.
int Poll_InitDefaultEx(const PollOptions* options);

// One pass of the loop: blocks until at least one callback is due (or maxWaitUs has passed,
// when it is above zero), runs every callback that is due, and returns. With loop set, passes
// repeat until *exitFlag (if given) is true after a pass; callbacks on the loop's thread may set
// it.
void Poll_Loop(int loop, bool* exitFlag, int64_t maxWaitUs);

// Runs callback(clientData) once delayUs from now, or every delayUs when periodic (delay of a
// periodic timer at least 1). When lock is given, the callback runs with it held, and a thread
// that holds it while removing the registration knows the callback is not running and will not
// run. Returns 0 when the library is not initialised or the arguments are unusable.
PollCallbackId Poll_CB_RTime(PollerFunction callback, void* clientData, int64_t delayUs,
                             bool periodic, const PollLock& lock);

// Runs callback(clientData) when the descriptor is readable (or at end of stream, or on an
// error), respectively writable; once, or every time it is when periodic. The descriptor stays
// the caller's; remove its registrations before closing it. At most one registration per
// descriptor and event.
PollCallbackId Poll_CB_Device(PollerFunction callback, void* clientData, int descriptor,
                              PollDeviceEvent event, bool periodic, const PollLock& lock);

// True when the registration existed; it will not run after this returns (a callback that is
// running on the loop's thread at this moment finishes unless the caller holds its lock).
bool Poll_CB_Remove(PollCallbackId id);

// Drops every registration and releases the loop's descriptors; Poll_InitDefaultEx may follow.
void Poll_Exit();

/*
 * Runs one process-wide epoll event loop: callers register timer or descriptor callbacks, each
 * known by a nonzero id, and a thread in Poll_Loop runs them. All registrations sit in one map
 * guarded by the loop's mutex, with timers also indexed by deadline and descriptors by a slot
 * holding at most one readable and one writable id, whose union is the epoll interest. An eventfd
 * in the same epoll set wakes a blocked wait when registrations change. Each pass waits until
 * something is due, collects ids under the mutex, then runs each callback outside it.
 * Poll_InitDefaultEx must succeed first; after Poll_Exit the calls return 0 or false.
 */
#include "platform/poll/poll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/util/uniqueDescriptor.h"

namespace {

// Monotonic microseconds, unaffected by wall-clock changes; every deadline is compared against
// this.
int64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Timers fill periodUs and deadline and use descriptor -1; descriptor registrations fill
// descriptor and event and leave the timer fields at 0.
struct Registration {
    PollerFunction callback;
    void* clientData;
    PollLock lock;
    bool periodic;
    bool isTimer;
    int64_t periodUs;
    int64_t deadline;
    int descriptor;
    PollDeviceEvent event;
};

// The registrations of one descriptor, one per event.
struct DeviceSlot {
    // 0 means no registration, which is safe because ids start at 1.
    PollCallbackId readable = 0;
    PollCallbackId writable = 0;

    PollCallbackId& For(PollDeviceEvent event) {
        return event == PollDeviceEvent::Readable ? readable : writable;
    }
    // Readable interest includes EPOLLRDHUP so a peer's shutdown wakes the reader; an empty slot
    // yields 0, which callers use to drop the slot.
    uint32_t EpollEvents() const {
        return (readable != 0 ? EPOLLIN | EPOLLRDHUP : 0u) | (writable != 0 ? EPOLLOUT : 0u);
    }
};

class Loop {
  public:
    Loop(UniqueDescriptor epoll, UniqueDescriptor wake)
        : epoll(std::move(epoll)), wake(std::move(wake)) {}

    // The wake-up lets a thread blocked in epoll_wait recompute its timeout against a deadline
    // that may now be earliest.
    PollCallbackId AddTimer(Registration registration) {
        std::lock_guard guard(mutex);
        PollCallbackId id = ++lastId;
        timers.emplace(registration.deadline, id);
        registrations.emplace(id, std::move(registration));
        Wake();
        return id;
    }

    PollCallbackId AddDevice(Registration registration) {
        std::lock_guard guard(mutex);
        // A second registration for the same descriptor and event is refused with 0.
        DeviceSlot& slot = devices[registration.descriptor];
        PollCallbackId& entry = slot.For(registration.event);
        if (entry != 0)
            return 0;
        // The interest without the new id, which UpdateInterest needs to choose between adding the
        // descriptor and modifying it.
        uint32_t before = slot.EpollEvents();
        PollCallbackId id = ++lastId;
        entry = id;
        // On epoll_ctl failure the slot is restored and, if now empty, erased, so devices holds
        // only descriptors with interest.
        if (!UpdateInterest(registration.descriptor, before, slot)) {
            entry = 0;
            if (slot.EpollEvents() == 0)
                devices.erase(registration.descriptor);
            return 0;
        }
        registrations.emplace(id, std::move(registration));
        // The loop's next epoll_wait sees the new interest on its own; a wake-up only matters
        // for a loop that is blocked right now.
        Wake();
        return id;
    }

    bool Remove(PollCallbackId id) {
        std::lock_guard guard(mutex);
        return EraseLocked(id);
    }

    // Repeats epoll_wait until at least one id is due. A wake-up alone yields no ids and only
    // recomputes the timeout; with maxWaitUs above 0 the pass ends empty after that long,
    // otherwise it blocks until something is due.
    void RunPass(int64_t maxWaitUs) {
        int64_t start = NowUs();
        std::vector<PollCallbackId> due;
        for (;;) {
            int timeoutMs = WaitTimeoutMs(start, maxWaitUs);
            epoll_event events[32];
            int count = ::epoll_wait(epoll.Get(), events, 32, timeoutMs);
            // A failed wait (count -1, as on EINTR) is treated as no events.
            CollectDue(events, count > 0 ? count : 0, due);
            if (!due.empty())
                break;
            if (maxWaitUs > 0 && NowUs() - start >= maxWaitUs)
                return;
        }
        // Callbacks run in collection order, descriptors first and then due timers by deadline,
        // with the loop mutex free.
        for (PollCallbackId id : due)
            Run(id);
    }

  private:
    // Milliseconds until the first timer is due, bounded by the pass's own limit; -1 blocks.
    int WaitTimeoutMs(int64_t start, int64_t maxWaitUs) {
        int64_t waitUs = -1;
        {
            std::lock_guard guard(mutex);
            if (!timers.empty())
                waitUs = std::max<int64_t>(0, timers.begin()->first - NowUs());
        }
        // Example: a timer due in 2500 µs with no limit waits 3 ms; with maxWaitUs 1000 and the
        // full limit left it waits 1 ms.
        if (maxWaitUs > 0) {
            int64_t left = std::max<int64_t>(0, start + maxWaitUs - NowUs());
            waitUs = waitUs < 0 ? left : std::min(waitUs, left);
        }
        if (waitUs < 0)
            return -1;
        // Rounded up, so that a timer is never seen early and polled for in a busy loop.
        return static_cast<int>(std::min<int64_t>((waitUs + 999) / 1000, 1 << 30));
    }

    void CollectDue(const epoll_event* events, int count, std::vector<PollCallbackId>& due) {
        std::lock_guard guard(mutex);
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            // Draining the non-blocking eventfd resets its counter so it stops reporting readable.
            if (fd == wake.Get()) {
                uint64_t ignored;
                [[maybe_unused]] ssize_t drained = ::read(fd, &ignored, sizeof ignored);
                continue;
            }
            auto slot = devices.find(fd);
            if (slot == devices.end())
                continue;
            uint32_t ready = events[i].events;
            // An error or hang-up runs both the readable and the writable registration, whichever
            // exist.
            bool failed = (ready & (EPOLLERR | EPOLLHUP)) != 0;
            if (slot->second.readable != 0 && (failed || (ready & (EPOLLIN | EPOLLRDHUP)) != 0))
                due.push_back(slot->second.readable);
            if (slot->second.writable != 0 && (failed || (ready & EPOLLOUT) != 0))
                due.push_back(slot->second.writable);
        }
        int64_t now = NowUs();
        // Deadline order lets the scan stop at the first future timer; due timers stay in the set
        // until Run erases or reschedules them.
        for (auto timer = timers.begin(); timer != timers.end() && timer->first <= now; ++timer)
            due.push_back(timer->second);
    }

    // Looks the id up twice: once to fetch the caller's lock, and again after taking it, since
    // another thread may have removed the registration meanwhile.
    void Run(PollCallbackId id) {
        PollLock userLock;
        {
            std::lock_guard guard(mutex);
            auto found = registrations.find(id);
            if (found == registrations.end())
                return;
            // The loop mutex is released before waiting for the caller's lock; holding it would
            // deadlock against a thread that holds that lock and calls Poll_CB_Remove.
            userLock = found->second.lock;
        }
        std::unique_lock<std::mutex> held;
        if (userLock)
            held = std::unique_lock(*userLock);
        PollerFunction callback;
        void* clientData;
        {
            // Removed while this thread waited for the caller's lock: the data may be gone.
            std::lock_guard guard(mutex);
            auto found = registrations.find(id);
            if (found == registrations.end())
                return;
            callback = found->second.callback;
            clientData = found->second.clientData;
            // One-shot registrations are erased before the callback runs, so the callback can
            // register the same descriptor and event again without refusal.
            if (!found->second.periodic) {
                EraseLocked(id);
            } else if (found->second.isTimer) {
                Registration& timer = found->second;
                timers.erase({timer.deadline, id});
                // The next deadline counts from now, not the old one: period 1000 µs run 300 µs
                // late gives the next run 1000 µs after this one. Periodic descriptor
                // registrations stay as they are.
                timer.deadline = NowUs() + timer.periodUs;
                timers.emplace(timer.deadline, id);
            }
        }
        // Runs under the caller's lock when one was given, but without the loop mutex, so the
        // callback may call the Poll_CB functions.
        callback(clientData);
    }

    // Caller holds the mutex. The result of UpdateInterest is not checked here; the bookkeeping is
    // dropped either way.
    bool EraseLocked(PollCallbackId id) {
        auto found = registrations.find(id);
        if (found == registrations.end())
            return false;
        const Registration& registration = found->second;
        if (registration.isTimer) {
            timers.erase({registration.deadline, id});
        } else {
            DeviceSlot& slot = devices[registration.descriptor];
            uint32_t before = slot.EpollEvents();
            slot.For(registration.event) = 0;
            UpdateInterest(registration.descriptor, before, slot);
            if (slot.EpollEvents() == 0)
                devices.erase(registration.descriptor);
        }
        registrations.erase(found);
        return true;
    }

    bool UpdateInterest(int fd, uint32_t before, const DeviceSlot& slot) {
        epoll_event event{};
        event.events = slot.EpollEvents();
        event.data.fd = fd;
        // Example: a readable registration exists and a writable one is added, so before is
        // nonzero and the new interest is nonzero, giving a modification.
        int operation = before == 0         ? EPOLL_CTL_ADD
                        : event.events == 0 ? EPOLL_CTL_DEL
                                            : EPOLL_CTL_MOD;
        return ::epoll_ctl(epoll.Get(), operation, fd, &event) == 0;
    }

    void Wake() {
        uint64_t one = 1;
        // Adds one to the eventfd counter; being non-blocking, the write never stalls the caller.
        [[maybe_unused]] ssize_t written = ::write(wake.Get(), &one, sizeof one);
    }

    UniqueDescriptor epoll;
    UniqueDescriptor wake;
    std::mutex mutex;
    PollCallbackId lastId = 0;
    std::map<PollCallbackId, Registration> registrations;
    // Deadline order; equal deadlines in registration order.
    std::set<std::pair<int64_t, PollCallbackId>> timers;
    std::map<int, DeviceSlot> devices;
};

// Guards only the instance pointer; each Loop has its own mutex for its registrations.
std::mutex instanceMutex;
std::shared_ptr<Loop> instance;

// Returns a counted copy, so the Loop outlives a concurrent Poll_Exit until the caller's call
// ends.
std::shared_ptr<Loop> CurrentLoop() {
    std::lock_guard guard(instanceMutex);
    return instance;
}

// Accepts only version 1 with every reserved byte zero; a null pointer is rejected.
bool IsKnownOptions(const PollOptions* options) {
    if (options == nullptr || options->version != 1)
        return false;
    for (uint8_t byte : options->reserved) {
        if (byte != 0)
            return false;
    }
    return true;
}

}  // namespace

// Returns 0, EINVAL for unknown options, EALREADY when a loop exists, or the errno of the failed
// system call.
int Poll_InitDefaultEx(const PollOptions* options) {
    if (!IsKnownOptions(options))
        return EINVAL;
    std::lock_guard guard(instanceMutex);
    if (instance)
        return EALREADY;
    UniqueDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll.Get() < 0)
        return errno;
    UniqueDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.Get() < 0)
        return errno;
    epoll_event event{};
    event.events = EPOLLIN;
    // data.fd is how CollectDue tells the wake-up descriptor from registered ones.
    event.data.fd = wake.Get();
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &event) != 0)
        return errno;
    instance = std::make_shared<Loop>(std::move(epoll), std::move(wake));
    return 0;
}

// Runs at least one pass; loop 0 means exactly one. The exit flag is read only between passes, so
// with maxWaitUs 0 it takes effect after the next due callback.
void Poll_Loop(int loop, bool* exitFlag, int64_t maxWaitUs) {
    std::shared_ptr<Loop> current = CurrentLoop();
    if (!current)
        return;
    do {
        current->RunPass(maxWaitUs);
    } while (loop != 0 && !(exitFlag != nullptr && *exitFlag));
}

PollCallbackId Poll_CB_RTime(PollerFunction callback, void* clientData, int64_t delayUs,
                             bool periodic, const PollLock& lock) {
    std::shared_ptr<Loop> current = CurrentLoop();
    // A periodic zero delay is refused because its rescheduled deadline would already be due on
    // every pass.
    if (!current || callback == nullptr || delayUs < 0 || (periodic && delayUs == 0))
        return 0;
    return current->AddTimer(Registration{callback, clientData, lock, periodic, true, delayUs,
                                          NowUs() + delayUs, -1, PollDeviceEvent::Readable});
}

PollCallbackId Poll_CB_Device(PollerFunction callback, void* clientData, int descriptor,
                              PollDeviceEvent event, bool periodic, const PollLock& lock) {
    std::shared_ptr<Loop> current = CurrentLoop();
    // Beyond these checks, AddDevice returns 0 for a duplicate or an epoll_ctl failure.
    if (!current || callback == nullptr || descriptor < 0)
        return 0;
    return current->AddDevice(
        Registration{callback, clientData, lock, periodic, false, 0, 0, descriptor, event});
}

bool Poll_CB_Remove(PollCallbackId id) {
    std::shared_ptr<Loop> current = CurrentLoop();
    // False without a loop, or when the id is unknown, as after a one-shot callback has run.
    return current && current->Remove(id);
}

void Poll_Exit() {
    std::lock_guard guard(instanceMutex);
    // Only drops the global reference: a Loop still held by a running Poll_Loop lives until that
    // call returns.
    instance.reset();
}

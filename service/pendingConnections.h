// The connections that have not yet sent a whole request, by the process at the other end
// (its credentials as the kernel gives them, SO_PEERCRED). They cost a descriptor each and
// nothing to make, so one process could otherwise hold every descriptor the service has and
// starve all others: each process may hold only so many, and when descriptors run short these
// connections are the first to give way, the oldest of the process that holds the most first.
//
// Threads: every member may be called from any thread; one lock guards the lists. A Ticket
// belongs to one connection and is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/stream.h"

namespace Tessary {

class PendingConnections : public Plinth::ObjectImpl {
  private:
    struct Entry;
    using List = std::list<Plinth::Ref<Entry>>;
    // One listed connection; guarded by the lock.
    struct Entry : Plinth::ObjectImpl {
        Entry(Plinth::System::Stream& stream, pid_t peer) : stream(&stream), peer(peer) {}
        Plinth::Ref<Plinth::System::Stream> stream;
        pid_t peer;
        List::iterator position;
        bool listed = false;
    };

  public:
    // A connection's place in the lists, from its admission until it is dropped: when the
    // request has been read whole, or the connection ends.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { Drop(); }
        explicit operator bool() const { return static_cast<bool>(entry); }

      private:
        friend class PendingConnections;
        Ticket(Plinth::Ref<PendingConnections> owner, Plinth::Ref<Entry> entry);
        void Drop();

        Plinth::Ref<PendingConnections> owner;
        Plinth::Ref<Entry> entry;
    };

    explicit PendingConnections(int perProcess);
    // Lists a new connection; an empty ticket, with the stream closed, when its process already
    // holds as many as it may.
    Ticket Admit(Plinth::System::Stream& stream);
    // Closes up to `count` of the listed connections, each the oldest of the process that
    // holds the most at that moment; returns how many it closed.
    int GiveWay(int count);
    size_t GetCount();

  private:
    struct Peer {
        List entries;           // oldest first
        bool refusing = false;  // a refusal has been logged since the process first held none
    };

    ~PendingConnections() override = default;
    void Unlist(Entry& entry);  // lock held
    Peer* LargestPeer();        // lock held

    const size_t perProcess;
    Plinth::Ref<Plinth::Service::Logger> logger;
    std::mutex lock;
    std::unordered_map<pid_t, Peer> peers;
    size_t count = 0;
};

}  // namespace Tessary

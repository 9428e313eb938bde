/*
 * Tracks, per client process, the connections still waiting for a whole request, under one lock
 * that guards the peers map and the total. Admit lists a connection at the back of its process's
 * list and returns a Ticket holding the entry; dropping or reassigning the ticket unlists it.
 * GiveWay unlists connections itself and closes them after the lock, leaving listed false so the
 * ticket's later drop only lets go of its references.
 */
#include "service/pendingConnections.h"

#include <utility>
#include <vector>

namespace Tessary {
namespace {

using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

}  // namespace

PendingConnections::Ticket::Ticket(Plinth::Ref<PendingConnections> owner, Plinth::Ref<Entry> entry)
    : owner(std::move(owner)), entry(std::move(entry)) {}

PendingConnections::Ticket& PendingConnections::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The entry this ticket held is unlisted before it takes the other's.
        Drop();
        owner = std::move(other.owner);
        entry = std::move(other.entry);
    }
    return *this;
}

void PendingConnections::Ticket::Drop() {
    if (!entry)
        return;
    {
        std::lock_guard<std::mutex> guard(owner->lock);
        // GiveWay may have unlisted it already; unlisting again would erase a stale iterator and
        // count down twice.
        if (entry->listed)
            owner->Unlist(*entry);
    }
    entry = Plinth::Ref<Entry>();
    owner = Plinth::Ref<PendingConnections>();
}

PendingConnections::PendingConnections(int perProcess)
    : perProcess(static_cast<size_t>(perProcess)),
      logger(Plinth::Service::Logger::Root().CreateLogger("PendingConnections")) {}

PendingConnections::Ticket PendingConnections::Admit(Plinth::System::Stream& stream) {
    const auto& credentials = stream.GetPeer();
    // Without credentials the pid is -1, so every such connection shares one limit.
    pid_t peer = credentials ? credentials->pid : -1;
    auto entry = Plinth::MakeRef<Entry>(stream, peer);
    bool firstRefusal = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        Peer& holder = peers[peer];
        if (holder.entries.size() < perProcess) {
            entry->position = holder.entries.insert(holder.entries.end(), entry);
            entry->listed = true;
            ++count;
        } else {
            // std::exchange returns the earlier flag, so only the first refusal since the
            // process's list was last emptied is logged; the flag leaves with the map entry when
            // Unlist erases it.
            firstRefusal = !std::exchange(holder.refusing, true);
        }
    }
    if (!entry->listed) {
        // One line per burst: a process that floods would otherwise flood the log too.
        if (firstRefusal) {
            LogInternal(*logger, kLogWarning,
                        "Process %1 holds %2 connections without a whole request; closing "
                        "its further ones until it sends or closes some",
                        peer, perProcess);
        }
        stream.Close();
        return Ticket();
    }
    return Ticket(Plinth::Ref<PendingConnections>(this), std::move(entry));
}

int PendingConnections::GiveWay(int wanted) {
    std::vector<Plinth::Ref<Plinth::System::Stream>> closing;
    {
        std::lock_guard<std::mutex> guard(lock);
        while (static_cast<int>(closing.size()) < wanted) {
            // Chosen afresh each round: with processes holding 3 and 1 and wanted 2, both closes
            // hit the first, leaving 1 and 1; on a tie the first one met in the map wins.
            Peer* largest = LargestPeer();
            if (largest == nullptr)
                break;
            Entry& oldest = *largest->entries.front();
            closing.push_back(oldest.stream);
            Unlist(oldest);
        }
    }
    // Outside the lock: a close may complete the connection's read, whose end drops a ticket.
    for (auto& stream : closing)
        stream->Close();
    if (!closing.empty()) {
        LogInternal(*logger, kLogWarning,
                    "Descriptors are short: closed %1 connections that had not sent a whole "
                    "request",
                    closing.size());
    }
    return static_cast<int>(closing.size());
}

size_t PendingConnections::GetCount() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
}

void PendingConnections::Unlist(Entry& entry) {
    auto found = peers.find(entry.peer);
    entry.listed = false;
    --count;
    // May release the entry itself: nothing touches it after.
    found->second.entries.erase(entry.position);
    // An emptied process leaves the map, which also resets its refusing flag.
    if (found->second.entries.empty())
        peers.erase(found);
}

PendingConnections::Peer* PendingConnections::LargestPeer() {
    Peer* largest = nullptr;
    for (auto& [peer, holder] : peers) {
        if (!holder.entries.empty() &&
            (largest == nullptr || holder.entries.size() > largest->entries.size())) {
            largest = &holder;
        }
    }
    return largest;
}

}  // namespace Tessary

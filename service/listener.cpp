#include "service/listener.h"

#include <cerrno>

#include "platform/plinth/systemFactory.h"
#include "platform/plinth/threadPool.h"
#include "service/request/dispatcher.h"
#include "service/socketActivation.h"
#include "service/socketProbe.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogDebug;
using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::LogInternal;

bool IsResourceShortage(const Plinth::Exception& error) {
    const auto* system = dynamic_cast<const Plinth::SystemException*>(&error);
    if (system == nullptr)
        return false;
    int number = system->GetErrorNumber();
    return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM;
}

}  // namespace

Listener::Listener() : logger(Plinth::Service::Logger::Root().CreateLogger("Listener")) {
    path = TsContext::GetInstance()->GetUdsPath();
    pending = Plinth::MakeRef<PendingConnections>(TsContext::GetInstance()->GetPendingPerProcess());
    int passed = SocketActivation::PassedSocket();
    if (passed >= 0) {
        AdoptPassedSocket(passed);
    } else {
        CreateSocket();
    }
}

void Listener::CreateSocket() {
    if (AnotherServiceListensOn(path)) {
        throw Plinth::Exception("Another service is already serving on " + path +
                                "; not replacing its socket");
    }
    auto& factory = Plinth::System::GetSystemFactory();
    factory.CreateFile(path)->Delete(true);
    factory.CreateLocalServerSocket(path, 0, serverSocket);
    LogInternal(*logger, kLogInfo, "Created named pipe server on %1", path);
}

// No probe here: it would connect to this very socket, which the manager hands to one service
// at a time; the instance lock, taken before, keeps a second service away. The file is the
// manager's: it stays when the service stops, so that connections wait for the next one.
void Listener::AdoptPassedSocket(int descriptor) {
    SocketActivation::CheckPassedSocket(descriptor, path);
    Plinth::System::GetSystemFactory().AdoptLocalServerSocket(descriptor, path, serverSocket);
    LogInternal(*logger, kLogInfo, "Took over the socket passed by the service manager on %1",
                path);
}

Listener::~Listener() {
    serverSocket->Close();
    LogInternal(*logger, kLogInfo, "Removed named pipe server on %1", path);
}

void Listener::Start() {
    // Each worker accepts, and serves to the end, the connections it takes.
    Plinth::Ref<Listener> self(this);
    Plinth::System::GetThreadPool().QueueOnEachWorker([self] { self->IssueAccept(); });
    LogInternal(*logger, kLogInfo, "Started named pipe server on %1", path);
}

void Listener::StopAccepting() {
    serverSocket->Close();
    LogInternal(*logger, kLogInfo, "Stopped accepting on %1", path);
}

void Listener::IssueAccept() {
    Plinth::Ref<Listener> self(this);
    serverSocket->AsyncAccept(
        [self](Plinth::System::ServerSocket* socket, const Plinth::Exception* error,
               Plinth::System::Stream* stream) { self->AcceptConnCb(socket, error, stream); });
}

void Listener::IssueAcceptAfterFailure(const Plinth::Exception& error) {
    if (!IsResourceShortage(error)) {
        IssueAccept();
        return;
    }
    TsContext::GetInstance()->GetSlowman()->GiveWayOldest(*pending);
    Plinth::Ref<Listener> self(this);
    Plinth::Ref<Plinth::System::ScheduledItem> retry;
    Plinth::System::GetThreadPool().Schedule([self] { self->IssueAccept(); },
                                             kResourceShortagePauseUs, retry);
}

void Listener::AcceptConnCb(Plinth::System::ServerSocket*, const Plinth::Exception* error,
                            Plinth::System::Stream* stream) {
    if (logger->GetLevel() > kLogVerbose) {
        LogInternal(*logger, kLogDebug, "Accepted connection; err: %1, stream: %2", error, stream);
    }
    if (error != nullptr && dynamic_cast<const Plinth::CanceledException*>(error) != nullptr) {
        if (!acceptsEnded.exchange(true))
            LogInternal(*logger, kLogInfo, "Socket closed, not issuing another Accept");
        return;
    }
    if (error != nullptr) {
        IssueAcceptAfterFailure(*error);
        LogInternal(*logger, kLogError, "Accept failure %1 on stream %2", error, stream);
        if (stream != nullptr) {
            stream->Close();
        } else {
            LogInternal(*logger, kLogError, "stream is null - no read scheduled");
        }
        return;
    }
    if (stream == nullptr) {
        IssueAccept();
        LogInternal(*logger, kLogError, "stream is null - no read scheduled");
        return;
    }
    // The next accept only after the request had its turn: what it can do at once (usually all
    // of it) comes before looking for the next connection. A failure must not leave this worker
    // without an accept.
    try {
        // Room first, then the new connection joins the pending ones: it must not be the one
        // that gives way for itself.
        TsContext::GetInstance()->GetSlowman()->KeepDescriptorsFree(*pending);
        if (PendingConnections::Ticket ticket = pending->Admit(*stream))
            Plinth::MakeRef<Dispatcher>(std::move(ticket))->StartRead(stream);
    } catch (...) {
        IssueAccept();
        throw;
    }
    IssueAccept();
}

}  // namespace Tessary

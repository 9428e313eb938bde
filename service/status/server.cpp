/*
 * Runs the status socket. The constructor claims the path and starts accepting. Each accepted
 * connection is counted, read once, answered by Deliver with a built document, and closed by
 * Finish, which gives back its place in the count. Metrics are built at once, while the JSON
 * document first waits for RootCheck's answer on the same event loop. Callbacks hold references to
 * the server and the stream, so both stay alive while a read, write or root look is pending.
 */
#include "service/status/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>

#include "platform/plinth/systemFactory.h"
#include "platform/plinth/threadPool.h"
#include "service/listener.h"
#include "service/request/tsException.h"
#include "service/socketProbe.h"
#include "service/status/document.h"
#include "service/status/rootCheck.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;
using Plinth::System::Stream;

}  // namespace

StatusServer::StatusServer(std::string path)
    : path(std::move(path)), logger(Plinth::Service::Logger::Root().CreateLogger("StatusServer")) {
    // Checked before the stale file is deleted, so a running service keeps its socket.
    if (AnotherServiceListensOn(this->path)) {
        throw Plinth::Exception("Another service is already answering on " + this->path +
                                "; not replacing its status socket");
    }
    auto& factory = Plinth::System::GetSystemFactory();
    factory.CreateFile(this->path)->Delete(true);
    factory.CreateLocalServerSocket(this->path, Plinth::System::SystemFactory::kSocketOwnerOnly,
                                    serverSocket);
    // The device and inode identify the file this server made; Close removes the path only while
    // they still match.
    struct stat status {};
    if (::stat(this->path.c_str(), &status) == 0) {
        socketDevice = status.st_dev;
        socketInode = status.st_ino;
    }
    IssueAccept();
    LogInternal(*logger, kLogInfo, "Status socket on %1", this->path);
}

StatusServer::~StatusServer() = default;

void StatusServer::Close() {
    serverSocket->Close();
    struct stat status {};
    bool ours = ::stat(path.c_str(), &status) == 0 && status.st_dev == socketDevice &&
                status.st_ino == socketInode;
    if (ours && ::unlink(path.c_str()) != 0) {
        LogInternal(*logger, kLogWarning, "Failed to remove status socket %1: %2", path,
                    Plinth::ErrnoFormatter(errno));
    }
    LogInternal(*logger, kLogInfo, "Removed status socket %1", path);
}

void StatusServer::IssueAccept() {
    Plinth::Ref<StatusServer> self(this);
    serverSocket->AsyncAccept([self](Plinth::System::ServerSocket*, const Plinth::Exception* error,
                                     Stream* stream) { self->OnAccept(error, stream); });
}

void StatusServer::OnAccept(const Plinth::Exception* error, Stream* stream) {
    // A canceled accept issues no new accept, so the accept loop ends here.
    if (error != nullptr && dynamic_cast<const Plinth::CanceledException*>(error) != nullptr)
        return;
    if (error != nullptr) {
        // Most likely the descriptors ran out: accepting again at once would fail again at once.
        LogInternal(*logger, kLogError, "Accept failed on status socket %1: %2", path, error);
        Plinth::Ref<StatusServer> self(this);
        Plinth::Ref<Plinth::System::ScheduledItem> retry;
        // Retried after the listener's resource-shortage pause instead of at once.
        Plinth::System::GetThreadPool().Schedule([self] { self->IssueAccept(); },
                                                 Listener::kResourceShortagePauseUs, retry);
        return;
    }
    // The next accept is issued before this connection is handled, so a slow or refused connection
    // does not hold up accepting.
    IssueAccept();
    // fetch_add returns the count before this connection. With kMaxConnections at 4, connections
    // that see 0 to 3 are served, and a fifth sees 4 and is closed. Finish still decrements it,
    // which keeps the count balanced.
    if (openConnections.fetch_add(1) >= kMaxConnections) {
        LogInternal(*logger, kLogWarning, "Too many status connections; closing one unanswered");
        Finish(*stream);
        return;
    }
    ReadRequest(*stream);
}

void StatusServer::ReadRequest(Stream& stream) {
    stream.SetReadTimeout(kReadDeadlineUs, Stream::kTimeoutDeadline,
                          "Timed out waiting for the status request");
    // Only the first line matters and it is short: what does not fit is not a request.
    auto request = std::make_shared<std::array<char, 32>>();
    Plinth::Ref<StatusServer> self(this);
    Plinth::Ref<Stream> held(&stream);
    try {
        stream.AsyncRead(
            request->data(), request->size(),
            [self, held, request](Stream*, const Plinth::Exception* failure, size_t count) {
                // Silence, a close or a time-out all ask for the JSON document.
                size_t length = failure == nullptr ? count : 0;
                self->SendDocument(*held, std::string_view(request->data(), length));
            });
    } catch (const Plinth::Exception& failure) {
        // A read that cannot even start still goes through OnSent, so the stream is closed and the
        // count is given back.
        OnSent(stream, &failure);
    }
}

void StatusServer::SendDocument(Stream& stream, std::string_view request) {
    // Read once here, with this connection included, so the document reports the status
    // connections as of this request.
    int connections = openConnections.load();
    if (std::optional<Metrics::Form> form = Metrics::FormAsked(request)) {
        return Deliver(stream, [connections, form] {
            return Metrics::Format(TakeSnapshot(connections), *form);
        });
    }
    std::string root;
    try {
        root = TsContext::GetInstance()->GetRepository().root;
    } catch (const TsException&) {
        // A failed reload is ending the service: the document says there is no repository.
        return Deliver(stream, [this, connections] {
            // An empty Answer: not reachable, and no reason given.
            return BuildStatusDocument(path, connections, RootCheck::Answer{});
        });
    }
    Plinth::Ref<StatusServer> self(this);
    Plinth::Ref<Stream> held(&stream);
    // The answer arrives later on this loop; held keeps the stream alive meanwhile.
    RootCheck::Ask(root, [self, held, connections](const RootCheck::Answer& answer) {
        // Capturing self and answer by reference works because Deliver calls build before it
        // returns, while both still exist.
        self->Deliver(*held, [&self, connections, &answer] {
            return BuildStatusDocument(self->path, connections, answer);
        });
    });
}

void StatusServer::Deliver(Stream& stream, const std::function<std::string()>& build) {
    std::shared_ptr<const std::string> document;
    try {
        // build runs here, synchronously, so what it captured by reference only needs to live
        // through this call. A build that throws closes the connection without a document.
        document = std::make_shared<const std::string>(build());
    } catch (const std::exception& failure) {
        LogInternal(*logger, kLogError, "Failed to build the status document: %1", failure);
        Finish(stream);
        return;
    }
    stream.SetWriteTimeout(kWriteDeadlineUs, Stream::kTimeoutDeadline,
                           "Timed out sending the status document");
    Plinth::Ref<StatusServer> self(this);
    Plinth::Ref<Stream> held(&stream);
    try {
        // The callback holds the document, so its bytes stay valid until the write completes or
        // fails.
        stream.AsyncWrite(document->data(), document->size(),
                          [self, held, document](Stream*, const Plinth::Exception* failure) {
                              self->OnSent(*held, failure);
                          });
    } catch (const Plinth::Exception& failure) {
        OnSent(stream, &failure);
    }
}

void StatusServer::OnSent(Stream& stream, const Plinth::Exception* failure) {
    // A failed delivery is only logged at verbose level; success and failure both end in Finish.
    if (failure != nullptr) {
        LogInternal(*logger, kLogVerbose, "Status document not delivered on %1: %2", &stream,
                    failure);
    }
    Finish(stream);
}

void StatusServer::Finish(Stream& stream) {
    // The paths above end here, undoing the increment made in OnAccept.
    stream.Close();
    openConnections.fetch_sub(1);
}

}  // namespace Tessary

// Creates the framework's system objects: locks, conditions, files and server sockets.
#pragma once

#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/object.h"
#include "platform/plinth/serverSocket.h"
#include "platform/plinth/sync.h"

namespace Plinth::System {

class SystemFactory {
  public:
    Ref<Mutex> CreateMutex() { return MakeRef<Mutex>(); }
    Ref<Condition> CreateCondition() { return MakeRef<Condition>(); }
    Ref<File> CreateFile(const std::string& path) { return MakeRef<File>(path); }
    // For a socket that only the service's own user may connect to (mode 0600).
    static constexpr int kSocketOwnerOnly = 1;

    // Binds a UNIX-domain stream socket at path (mode 0660, or as the flags say) and listens.
    // Throws SystemException.
    void CreateLocalServerSocket(const std::string& path, int flags,
                                 Ref<ServerSocket>& serverSocket);
    // Takes over a UNIX-domain stream socket that already listens at path (one passed by the
    // service manager); closing it leaves the socket file alone. Throws SystemException.
    void AdoptLocalServerSocket(int descriptor, const std::string& path,
                                Ref<ServerSocket>& serverSocket);
};

SystemFactory& GetSystemFactory();

}  // namespace Plinth::System

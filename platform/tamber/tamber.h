// The VM-process RPC library. An offline handle holds what a VM's configuration file says about
// reaching it (its control socket); an online client made from it connects to that socket and
// sends RPCs. Every asynchronous call ends in exactly one result or invalid-state event, which
// the poll loop (platform/poll) delivers on its thread; the library bounds every step by its
// own time limits, so a silent or vanished VM ends in a failed result, never in a wait forever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// ---- Events delivered to callers ----

enum class TamberEventKind { Result, Progress, InvalidState };

enum TamberErrorCode : int {
    kTamberOk = 0,
    kTamberConfigError = 1,    // the VM's configuration file could not be used
    kTamberConnectFailed = 2,  // the control socket refused or does not exist
    kTamberTimedOut = 3,       // a step passed its time limit
    kTamberPeerClosed = 4,     // the VM closed the connection before answering
    kTamberProtocolError = 5,  // the VM sent what the protocol does not allow
    kTamberRefused = 6,        // the VM answered with a refusal
    kTamberDisconnected = 7,   // the caller disconnected while the call was outstanding
    kTamberIoError = 8,
};

// The client's state, reported by an invalid-state event for a call made in the wrong one.
enum TamberState : int {
    kTamberStateDisconnected = 0,
    kTamberStateConnecting = 1,
    kTamberStateConnected = 2,
    kTamberStateCalling = 3,
    kTamberStateBroken = 4,  // a protocol or I/O failure left the connection unusable
};

struct TamberEvent {
    TamberEventKind kind;
    int errorCode;          // Result: kTamberOk or a TamberErrorCode
    const char* errorText;  // Result: English description of a failure, "" on success
    uint64_t done;          // Progress
    uint64_t total;         // Progress
    int state;              // InvalidState: a TamberState
};

// Called on the poll thread: any number of Progress events, then exactly one Result or
// InvalidState, after which the callback data is not used again.
using TamberCallback = void (*)(void* callbackData, const TamberEvent* event);

struct TamberLimits {
    int64_t connectUs = 5'000'000;
    int64_t rpcUs = 10'000'000;
};

// ---- Offline handle: a VM's configuration ----

struct TamberOffline;

TamberOffline* TamberOffline_Alloc();
void TamberOffline_Free(TamberOffline* offline);

// Loads the configuration file (key = "value" lines) asynchronously. The file must name the
// control socket with "controlSocket" (a relative path is taken from baseDirectory, or from the
// file's directory when that is null) unless socketOverride gives it; "displayName" names the
// VM (nameOverride replaces it). With strictKeys, any other key is an error; with
// requireSocket, a socket path that does not exist is. Progress reports the bytes read; the
// result says whether the handle is now loaded. Returns false when no event will come because
// the call could not be queued (the loop is not initialised); the events were then delivered
// before returning.
bool TamberOffline_LoadFromCfg(TamberOffline* offline, TamberCallback callback, void* callbackData,
                               const char* configPath, bool strictKeys, bool requireSocket,
                               const char* socketOverride, const char* nameOverride,
                               const char* baseDirectory);

// What a loaded handle says; empty before a successful load.
std::string TamberOffline_GetSocketPath(const TamberOffline* offline);
std::string TamberOffline_GetVmName(const TamberOffline* offline);

// ---- Online client ----

struct TamberOnline;

// A client for the VM of a loaded offline handle, with the given limits (null: the defaults,
// connect 5 s and RPC 10 s). flags is reserved and must be 0. Null when the handle is not
// loaded or the arguments are unusable.
TamberOnline* TamberOnline_InitNewEx(const TamberLimits* limits, const TamberOffline* offline,
                                     unsigned flags);
// Disconnects (ending an outstanding call with a failed result) and frees the client.
void TamberOnline_Free(TamberOnline* client);

// Connects to the VM's control socket on this host. configPath must be the configuration the
// client was made from.
void TamberOnline_ConnectOnlineLocal(TamberOnline* client, TamberCallback callback,
                                     void* callbackData, const char* configPath);

// Tells the VM whether the resource repository is accessible (1) or not (0), and waits for its
// acknowledgement.
void TamberOnlineRPC_ToolsNotifyTessaryAccessState(TamberOnline* client, TamberCallback callback,
                                                   void* callbackData, uint8_t accessible);

// Closes the connection at once. An outstanding call ends with a kTamberDisconnected result.
void TamberOnline_Disconnect(TamberOnline* client);

// ---- C++ helpers ----

namespace TamberCpp {

class TamberResult {
  public:
    TamberResult(int code, std::string text) : code(code), text(std::move(text)) {}
    bool IsSuccess() const { return code == kTamberOk; }
    int GetCode() const { return code; }
    const std::string& GetEnglishErrorString() const { return text; }

  private:
    int code;
    std::string text;
};

// One asynchronous call's receiver. Always owned by a std::shared_ptr: MakeData hands the
// library a reference that keeps the operation alive until its final event.
class TamberOp : public std::enable_shared_from_this<TamberOp> {
  public:
    virtual ~TamberOp() = default;

    // Names the call; a failure's text is then prefixed with the name.
    virtual void Prepare(const std::string& rpcName);
    virtual void Reset();
    virtual void OnResult(const TamberResult& result) = 0;
    virtual void OnProgress(uint64_t done, uint64_t total) = 0;
    virtual void OnInvalidState(int state) = 0;
    // The callback data to pass with ResultCbWrapper; one per call.
    virtual void* MakeData();

    static void ResultCbWrapper(void* callbackData, const TamberEvent* event);

    std::string GetRpcName() const;

  private:
    std::string rpcName;
};

std::shared_ptr<TamberOffline> MakePtr(TamberOffline* offline);
std::shared_ptr<TamberOnline> MakePtr(TamberOnline* client);

// TamberOffline_LoadFromCfg with the operation's callback data; keeps the handle alive until
// the load has finished.
bool OfflineFromCfg(const std::shared_ptr<TamberOffline>& offline,
                    const std::shared_ptr<TamberOp>& op, const std::string& configPath,
                    bool strictKeys, bool requireSocket, const char* socketOverride,
                    const char* nameOverride, const char* baseDirectory);

}  // namespace TamberCpp

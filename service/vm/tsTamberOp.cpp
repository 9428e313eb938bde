/*
 * Turns the RPC library's callbacks into a blocking wait. Each callback takes the object's own
 * lock and logs. For a result or an invalid state it also records done and whether the step
 * succeeded, and signals. WaitForCompletion holds the same lock and sleeps until done is set.
 */
#include "service/vm/tsTamberOp.h"

namespace Tessary {
namespace {

using Plinth::Service::LogInternal;
using Plinth::System::ScopedLock;
using Plinth::System::WaitableObjectImpl;

// How long one wait lasts before the flag is tested again (microseconds).
constexpr int64_t kCompletionRecheckUs = 360'000'000;

}  // namespace

TsTamberOp::TsTamberOp(std::string name, Plinth::Ref<Plinth::Service::Logger> logger)
    : name(std::move(name)), logger(std::move(logger)) {}

TsTamberOp::~TsTamberOp() = default;

void TsTamberOp::OnResult(const TamberCpp::TamberResult& result) {
    // Taken before Complete so that the flags change under the same lock the waiter tests them
    // with.
    ScopedLock<WaitableObjectImpl> guard(*this);
    if (!result.IsSuccess()) {
        LogInternal(*logger, Plinth::Service::kLogError, "%1 tamber error: %2", name,
                    result.GetEnglishErrorString());
    }
    Complete(result.IsSuccess());
}

void TsTamberOp::OnProgress(uint64_t doneCount, uint64_t total) {
    ScopedLock<WaitableObjectImpl> guard(*this);
    // For example, 3 of 12 done logs 25%.
    double percent = static_cast<double>(doneCount) / static_cast<double>(total) * 100.0;
    LogInternal(*logger, Plinth::Service::kLogInfo, "%1 in progress: %2/%3 [%4%%]", name, doneCount,
                total, percent);
}

void TsTamberOp::OnInvalidState(int state) {
    ScopedLock<WaitableObjectImpl> guard(*this);
    LogInternal(*logger, Plinth::Service::kLogError, "Tamber op (%1) in invalid state %2", name,
                state);
    Complete(false);
}

void TsTamberOp::Complete(bool success) {
    done = true;
    succeeded = success;
    Signal();
}

bool TsTamberOp::WaitForCompletion() {
    ScopedLock<WaitableObjectImpl> guard(*this);
    // Each wait lasts at most 360 seconds, after which done is tested again; a signal ends the
    // wait sooner.
    while (!done)
        TimedWait(kCompletionRecheckUs);
    return succeeded;
}

std::shared_ptr<TsTamberOp> MakeTamberOp(const std::string& name,
                                         const Plinth::Ref<Plinth::Service::Logger>& logger) {
    return std::make_shared<TsTamberOp>(name, logger);
}

}  // namespace Tessary

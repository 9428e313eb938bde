#include "service/status/rootCheck.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/plinth/threadPool.h"
#include "service/ioPool.h"

namespace Tessary::RootCheck {
namespace {

using Plinth::System::GetMonotonicTime;
using Plinth::System::GetThreadPool;
using Plinth::System::ThreadPool;

std::string Silence(int64_t waitedUs) {
    return "no answer for " + std::to_string((waitedUs + 500'000) / 1'000'000) + " s";
}

// The one look in progress and the documents waiting for it.
class Look {
  public:
    void Ask(const std::string& root, std::function<void(const Answer&)> answered) {
        uint64_t started = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (looking && GetMonotonicTime() - startUs >= kPatienceUs) {
                Answer silent{false, Silence(GetMonotonicTime() - startUs)};
                return GetThreadPool().QueueOnLoop(ThreadPool::CurrentLoop(),
                                                   [answered, silent] { answered(silent); });
            }
            waiting.push_back({ThreadPool::CurrentLoop(), std::move(answered)});
            if (looking)
                return;
            looking = true;
            startUs = GetMonotonicTime();
            started = ++generation;
        }
        Plinth::Ref<Plinth::System::ScheduledItem> patience;
        GetThreadPool().Schedule([this, started] { GiveUp(started); }, kPatienceUs, patience);
        auto look = [this, root] {
            struct stat status {};
            Finish(::stat(root.c_str(), &status) == 0 && S_ISDIR(status.st_mode), "");
        };
        if (!IoPool::Run("repository root " + root, look))
            Finish(false, "every I/O thread is busy");
    }

  private:
    struct Waiter {
        int loop;
        std::function<void(const Answer&)> answered;
    };

    void Finish(bool reachable, const std::string& unanswered) {
        std::vector<Waiter> answering;
        {
            std::lock_guard<std::mutex> guard(lock);
            looking = false;
            answering.swap(waiting);
        }
        Deliver(std::move(answering), {reachable, unanswered});
    }

    // The root has not answered within the patience: those waiting are told so, and the look
    // goes on for as long as the storage holds it.
    void GiveUp(uint64_t started) {
        std::vector<Waiter> answering;
        int64_t waitedUs = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!looking || started != generation)
                return;
            answering.swap(waiting);
            waitedUs = GetMonotonicTime() - startUs;
        }
        Deliver(std::move(answering), {false, Silence(waitedUs)});
    }

    static void Deliver(std::vector<Waiter> answering, const Answer& answer) {
        for (Waiter& waiter : answering) {
            GetThreadPool().QueueOnLoop(
                waiter.loop, [answered = std::move(waiter.answered), answer] { answered(answer); });
        }
    }

    std::mutex lock;
    bool looking = false;
    int64_t startUs = 0;
    uint64_t generation = 0;  // one per look, so that a late timer leaves a newer look alone
    std::vector<Waiter> waiting;
};

Look& GetLook() {
    static Look* look = new Look();  // an I/O thread stuck in the look may outlive main
    return *look;
}

}  // namespace

void Ask(const std::string& root, std::function<void(const Answer&)> answered) {
    GetLook().Ask(root, std::move(answered));
}

}  // namespace Tessary::RootCheck

// The poll thread: it exists while started and ends promptly on Stop, even when its loop is
// blocked with nothing to do.
#include "service/vm/poller.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace Tessary {
namespace {

using namespace std::chrono_literals;

bool PollThreadExists() {
    bool found = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "tessad-libpoll")
                found = true;
        }
        ::closedir(tasks);
    }
    return found;
}

bool WaitFor(bool expected) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (PollThreadExists() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PollerTest, ThreadRunsFromStartUntilStop) {
    Poller* poller = Poller::GetInstance();
    EXPECT_EQ(Poller::GetInstance(), poller);
    EXPECT_FALSE(PollThreadExists());
    poller->Start();
    ASSERT_TRUE(WaitFor(true)) << "no tessad-libpoll thread after Start";
    // Nothing is registered, so the loop blocks until Stop's wake-up.
    poller->Stop();
    EXPECT_TRUE(WaitFor(false)) << "the poll thread outlived Stop";
}

}  // namespace
}  // namespace Tessary

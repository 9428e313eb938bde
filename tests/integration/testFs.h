// The FUSE test file system (tests/fusefs) from a test: mounts a backing directory whose
// operations a test can make slow, hang or fail, and unmounts it when the test ends, releasing
// whatever it still holds. Used from the test's own thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace Tessary::Test {

class TestFs {
  public:
    // Why the file system cannot be used here (no /dev/fuse, mounting not allowed), or nothing.
    static std::optional<std::string> Unavailable() {
        static const std::optional<std::string> reason = ProbeMount();
        return reason;
    }

    TestFs(std::filesystem::path backing, std::filesystem::path mountPoint)
        : mountPoint(std::move(mountPoint)), control(this->mountPoint.string() + ".control") {
        std::filesystem::create_directories(this->mountPoint);
        Control("");
        daemon = fork();
        if (daemon == 0) {
            execl(TESSA_TESTFS_BINARY, TESSA_TESTFS_BINARY, backing.c_str(),
                  this->mountPoint.c_str(), control.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        mounted = WaitUntilMounted();
    }

    TestFs(const TestFs&) = delete;
    TestFs& operator=(const TestFs&) = delete;

    ~TestFs() {
        Control("");
        umount2(mountPoint.c_str(), MNT_DETACH);
        Reap();
        std::error_code ignored;
        std::filesystem::remove(control, ignored);
    }

    bool IsMounted() const { return mounted; }
    const std::filesystem::path& GetMountPoint() const { return mountPoint; }

    // Replaces the commands (see tests/fusefs/testfs.c); written under another name and renamed,
    // so the file system never reads half of them. They apply within a few milliseconds.
    void Control(const std::string& commands) {
        std::string pending = control.string() + ".new";
        std::ofstream(pending, std::ios::trunc) << commands;
        std::filesystem::rename(pending, control);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

  private:
    static std::optional<std::string> ProbeMount() {
        int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0)
            return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
        close(device);
        char pattern[] = "/tmp/tessa-testfs-probe-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return std::string("no temporary directory: ") + strerror(errno);
        std::filesystem::path base(pattern);
        std::filesystem::create_directories(base / "backing");
        std::optional<std::string> reason;
        {
            TestFs probe(base / "backing", base / "mount");
            if (!probe.IsMounted())
                reason = "a FUSE file system cannot be mounted here (mount not permitted)";
        }
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
        return reason;
    }

    bool WaitUntilMounted() {
        struct stat parent {};
        stat(mountPoint.parent_path().c_str(), &parent);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat own {};
            if (stat(mountPoint.c_str(), &own) == 0 && own.st_dev != parent.st_dev)
                return true;
            if (waitpid(daemon, nullptr, WNOHANG) == daemon) {
                daemon = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The daemon ends once unmounted; one that does not within seconds is killed.
    void Reap() {
        if (daemon <= 0)
            return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(daemon, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        daemon = -1;
    }

    std::filesystem::path mountPoint;
    std::filesystem::path control;
    pid_t daemon = -1;
    bool mounted = false;
};

}  // namespace Tessary::Test

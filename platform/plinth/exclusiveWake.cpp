#include "platform/plinth/exclusiveWake.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Plinth::System::Internal {
namespace {

// One entry of an epoll set, as the kernel lists it in the set's fdinfo.
struct EpollEntry {
    int epollDescriptor = -1;
    int descriptor = -1;
    uint32_t events = 0;
    uint64_t data = 0;
    uint64_t inode = 0;
};

constexpr const char* kDescriptorDirectory = "/proc/self/fd";
constexpr const char* kEventPollLink = "anon_inode:[eventpoll]";
// Exclusive waiters may ask only for these; the reactor's priority-data interest is dropped,
// which a listening socket never signals.
constexpr uint32_t kExclusiveEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

bool IsEpollSet(const std::string& name) {
    std::string link = std::string(kDescriptorDirectory) + "/" + name;
    char target[64] = {};
    ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)) == kEventPollLink;
}

std::string ReadFdinfo(const std::string& name) {
    std::ifstream in("/proc/self/fdinfo/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The hexadecimal number after "key:" in a line, when the line has one.
bool HexField(const std::string& line, const std::string& key, uint64_t& value) {
    size_t at = line.find(key);
    if (at == std::string::npos)
        return false;
    const char* begin = line.c_str() + at + key.size();
    char* end = nullptr;
    value = std::strtoull(begin, &end, 16);
    return end != begin;
}

bool Replace(const EpollEntry& entry, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = entry.data;
    return ::epoll_ctl(entry.epollDescriptor, EPOLL_CTL_ADD, entry.descriptor, &event) == 0;
}

// The entries an epoll set's fdinfo text lists, one "tfd:" line each.
std::vector<EpollEntry> ParseEpollEntries(int epollDescriptor, const std::string& fdinfo) {
    std::vector<EpollEntry> entries;
    std::istringstream lines(fdinfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("tfd:", 0) != 0)
            continue;
        EpollEntry entry;
        entry.epollDescriptor = epollDescriptor;
        uint64_t events = 0;
        entry.descriptor = std::atoi(line.c_str() + 4);
        if (HexField(line, "events:", events) && HexField(line, "data:", entry.data) &&
            HexField(line, "ino:", entry.inode)) {
            entry.events = static_cast<uint32_t>(events);
            entries.push_back(entry);
        }
    }
    return entries;
}

// The entries that watch this descriptor of the file with this inode, in every epoll set of the
// process; none when the process cannot list its sets.
std::vector<EpollEntry> FindEpollEntries(int descriptor, uint64_t inode) {
    std::vector<EpollEntry> found;
    DIR* directory = ::opendir(kDescriptorDirectory);
    if (directory == nullptr)
        return found;
    while (const dirent* item = ::readdir(directory)) {
        std::string name = item->d_name;
        if (name[0] == '.' || !IsEpollSet(name))
            continue;
        for (const EpollEntry& entry :
             ParseEpollEntries(std::atoi(name.c_str()), ReadFdinfo(name))) {
            if (entry.descriptor == descriptor && entry.inode == inode)
                found.push_back(entry);
        }
    }
    ::closedir(directory);
    return found;
}

}  // namespace

bool MakeWakeExclusive(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return false;
    std::vector<EpollEntry> entries = FindEpollEntries(descriptor, status.st_ino);
    // The descriptor is this loop's own duplicate, so exactly one set, the reactor's, holds it.
    if (entries.size() != 1)
        return false;
    const EpollEntry& entry = entries.front();
    if ((entry.events & EPOLLEXCLUSIVE) != 0)
        return true;
    // An entry's exclusiveness cannot be modified, only given when it is added.
    if (::epoll_ctl(entry.epollDescriptor, EPOLL_CTL_DEL, descriptor, nullptr) != 0)
        return false;
    if (Replace(entry, kExclusiveEvents))
        return true;
    Replace(entry, entry.events);
    return false;
}

}  // namespace Plinth::System::Internal

/*
 * Watches a process from outside through /proc. The state letter in its stat file decides whether
 * it is alive. Figures walks its fd directory, counting every descriptor, the sockets among them,
 * and those whose link target lies below one of the keptUnder directories, then adds VmRSS from
 * its status file. A failure to list the descriptors or to find VmRSS yields no figures at all.
 */
#include "bench/soak/serviceProbe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Tessary::Soak {
namespace {

namespace fs = std::filesystem;

std::string ProcPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The state letter in /proc/PID/stat: the field after the parenthesised command name, which may
// itself contain spaces and parentheses.
char ProcessState(pid_t pid) {
    std::ifstream stat(ProcPath(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) {
        return '\0';
    }
    // rfind takes the last ')' since the name may contain one; the letter is two characters on,
    // past the space: in "12 (a) b) S 1" it is 'S'. A line too short yields '\0'.
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

std::optional<uint64_t> ResidentKiB(pid_t pid) {
    std::ifstream status(ProcPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        // The number follows the six-character label, with the stream skipping the spaces before
        // it; the unit after it is left unread, and a failed parse leaves 0.
        if (line.starts_with("VmRSS:")) {
            uint64_t kib = 0;
            std::istringstream(line.substr(6)) >> kib;
            return kib;
        }
    }
    return std::nullopt;
}

}  // namespace

bool ServiceProbe::IsAlive() const {
    char state = ProcessState(pid);
    // '\0' means the stat file could not be read, which is taken as gone; 'Z' is a zombie and 'X'
    // a dead process.
    return state != '\0' && state != 'Z' && state != 'X';
}

std::optional<ServiceFigures> ServiceProbe::Figures() const {
    ServiceFigures figures;
    std::error_code error;
    // The error_code overloads stop the loop instead of throwing when the process vanishes
    // mid-listing.
    for (fs::directory_iterator entry(ProcPath(pid, "fd"), error), end; !error && entry != end;
         entry.increment(error)) {
        ++figures.descriptors;
        std::error_code linkError;
        // A descriptor closed between listing and readlink is still counted above but is classed
        // as neither socket nor kept.
        fs::path target = fs::read_symlink(entry->path(), linkError);
        if (!linkError && target.native().starts_with("socket:")) {
            ++figures.socketDescriptors;
        }
        if (!linkError && IsKeptForReuse(target.native())) {
            ++figures.keptForReuse;
        }
    }
    std::optional<uint64_t> rss = ResidentKiB(pid);
    // The error is checked only after the loop, so a partial listing is never reported as figures.
    if (error || !rss) {
        return std::nullopt;
    }
    figures.rssKiB = *rss;
    return figures;
}

bool ServiceProbe::IsKeptForReuse(const std::string& target) const {
    for (const std::string& directory : keptUnder) {
        // The appended '/' keeps /cache from matching /cache2/file; a descriptor on the directory
        // itself does not match either.
        if (target.starts_with(directory + "/")) {
            return true;
        }
    }
    return false;
}

}  // namespace Tessary::Soak

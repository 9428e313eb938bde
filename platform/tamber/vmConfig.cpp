/*
 * Reads a VM's key-value configuration into a VmConfig and writes one back. Reading bounds the
 * file size, parses the file and can reject unknown keys. It then resolves the socket path: an
 * override replaces the file's value, and a relative path is joined to a base directory.
 */
#include "platform/tamber/vmConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/util/keyValueFile.h"

namespace Tamber {
namespace {

// A VM's configuration is a few dozen lines; the bound keeps a wrong path from being slurped.
constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr char kSocketKey[] = "controlSocket";
constexpr char kNameKey[] = "displayName";

// "vm.cfg" gives ".", "/vm.cfg" gives "/" and "/a/b/vm.cfg" gives "/a/b".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ("/a/", "s") and ("/a", "s") both give "/a/s"; an empty directory leaves the name unchanged.
std::string Joined(const std::string& directory, const std::string& name) {
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace

std::optional<std::string> ReadVmConfig(const std::string& path, const VmConfigOptions& options,
                                        VmConfig& config) {
    const std::string where = "VM configuration " + path;
    std::string text;
    if (int error = Util_ReadSmallFile(path, kMaxConfigBytes, text); error != 0)
        return "Cannot read " + where + ": " + std::strerror(error);
    // This is set before parsing, so a file that does not parse still reports its size.
    config.bytesRead = text.size();
    std::map<std::string, std::string> entries;
    std::string parseError;
    if (!Util_ParseKeyValues(text, entries, parseError))
        return where + ": " + parseError;
    if (options.strictKeys) {
        for (const auto& entry : entries) {
            if (entry.first != kSocketKey && entry.first != kNameKey)
                return where + ": unknown key " + entry.first;
        }
    }
    // A missing key reads as empty here and is refused just below.
    std::string socket = options.socketOverride.value_or(entries[kSocketKey]);
    if (socket.empty())
        return where + " names no " + kSocketKey;
    if (socket.front() != '/')
        socket = Joined(options.baseDirectory.value_or(DirectoryOf(path)), socket);
    struct stat info {};
    if (options.requireSocket && ::stat(socket.c_str(), &info) != 0)
        return "Control socket " + socket + " of " + where + ": " + std::strerror(errno);
    config.socketPath = socket;
    config.vmName = options.nameOverride.value_or(entries[kNameKey]);
    return std::nullopt;
}

void WriteVmConfig(const std::string& path, const std::string& vmName,
                   const std::string& socketPath) {
    std::string text;
    // The map sorts the keys, so controlSocket is written first; a quote or a line end in either
    // value makes formatting fail.
    if (!Util_FormatKeyValues({{kNameKey, vmName}, {kSocketKey, socketPath}}, text))
        throw std::system_error(EINVAL, std::generic_category(), "VM configuration " + path);
    if (int error = Util_ReplaceFile(path, text); error != 0)
        throw std::system_error(error, std::generic_category(), "VM configuration " + path);
}

}  // namespace Tamber

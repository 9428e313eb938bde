/*
 * Implements the VM registry as a directory of "<name>.vm" key-value files: the Registry functions
 * create and delete records, and ResourceInfoImpl lists them. Listing keeps the directory entries
 * that pass IsRecordName, sorts them, and turns each into a VirtualMachine through ReadRecord,
 * which falls back to the file name when a record is unusable. Registering, unregistering and
 * listing all check names with IsValidVmName.
 */
#include "platform/kernctl/kernCtl.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/util/keyValueFile.h"
#include "platform/util/util.h"

namespace KernCtl {
namespace {

constexpr char kRecordSuffix[] = ".vm";
constexpr size_t kRecordSuffixLength = sizeof kRecordSuffix - 1;
constexpr size_t kMaxNameLength = 64;
// A record is two short lines; anything this large is not one.
constexpr size_t kMaxRecordBytes = 8192;
constexpr char kNameKey[] = "name";
constexpr char kConfigKey[] = "config";

using NodeCtl::Lib::NodeCtlException;
using Resource::VirtualMachine;

class Directory {
  public:
    explicit Directory(DIR* handle) : handle(handle) {}
    ~Directory() {
        if (handle != nullptr)
            ::closedir(handle);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* Get() const { return handle; }

  private:
    DIR* handle;
};

// Lets callers join a directory and a file name by plain concatenation; an empty directory becomes
// "/".
std::string WithSlash(std::string directory) {
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

// At least one character must precede ".vm" and form a valid name, so ".vm", ".hidden.vm", "a
// b.vm", "." and ".." are all skipped.
bool IsRecordName(const std::string& fileName) {
    return fileName.size() > kRecordSuffixLength &&
           fileName.compare(fileName.size() - kRecordSuffixLength, kRecordSuffixLength,
                            kRecordSuffix) == 0 &&
           Registry::IsValidVmName(fileName.substr(0, fileName.size() - kRecordSuffixLength));
}

std::shared_ptr<VirtualMachine> ReadRecord(const std::string& path, const std::string& fileName) {
    // The caller has already applied IsRecordName, so the name is longer than the suffix and this
    // substring cannot go out of range.
    std::string fallbackName = fileName.substr(0, fileName.size() - kRecordSuffixLength);
    std::string text, error;
    std::map<std::string, std::string> entries;
    if (Util_ReadSmallFile(path, kMaxRecordBytes, text) != 0 ||
        !Util_ParseKeyValues(text, entries, error)) {
        // A record that cannot be read or parsed still lists the VM, named after its file, with an
        // empty path.
        return std::make_shared<VirtualMachine>(fallbackName, "");
    }
    auto name = entries.find(kNameKey);
    auto config = entries.find(kConfigKey);
    return std::make_shared<VirtualMachine>(
        name != entries.end() && !name->second.empty() ? name->second : fallbackName,
        config != entries.end() ? config->second : "");
}

[[noreturn]] void ThrowSystemError(const std::string& what, int error) {
    throw NodeCtlException(what + ": " + std::strerror(error));
}

}  // namespace

namespace Resource {

ResourceInfoImpl::ResourceInfoImpl() : ResourceInfoImpl(Registry::DefaultRegistryDirectory()) {}

ResourceInfoImpl::ResourceInfoImpl(std::string registryDirectory)
    : registryDirectory(WithSlash(std::move(registryDirectory))) {}

VirtualMachineList ResourceInfoImpl::GetRunningVirtualMachines() const {
    Directory directory(::opendir(registryDirectory.c_str()));
    if (directory.Get() == nullptr) {
        if (errno == ENOENT)
            return {};
        ThrowSystemError("cannot read the VM registry " + registryDirectory, errno);
    }
    std::vector<std::string> recordNames;
    // readdir returns null both at the end of the listing and on error; only errno, cleared before
    // each call, tells the two apart.
    errno = 0;
    while (dirent* entry = ::readdir(directory.Get())) {
        if (IsRecordName(entry->d_name))
            recordNames.emplace_back(entry->d_name);
        // Cleared again so that a value left by the loop body is not mistaken for a readdir
        // failure.
        errno = 0;
    }
    if (errno != 0)
        ThrowSystemError("cannot list the VM registry " + registryDirectory, errno);
    // readdir order is unspecified; sorting by file name makes the listing order stable.
    std::sort(recordNames.begin(), recordNames.end());
    VirtualMachineList machines;
    for (const std::string& recordName : recordNames)
        machines.push_back(ReadRecord(registryDirectory + recordName, recordName));
    return machines;
}

}  // namespace Resource

namespace Registry {

bool IsValidVmName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

std::string DefaultRegistryDirectory() {
    return Util_HostPath(kVmRegistryDirectory);
}

void RegisterVirtualMachine(const std::string& name, const std::string& configFilePath,
                            const std::string& registryDirectory) {
    if (!IsValidVmName(name))
        throw NodeCtlException("invalid VM name \"" + name + "\"");
    std::string text;
    if (!Util_FormatKeyValues({{kNameKey, name}, {kConfigKey, configFilePath}}, text))
        throw NodeCtlException("the configuration path cannot be recorded: " + configFilePath);
    std::string directory = WithSlash(registryDirectory);
    std::error_code created;
    // An existing directory is not an error; only a set error code aborts.
    std::filesystem::create_directories(directory, created);
    if (created)
        throw NodeCtlException("cannot create the VM registry " + directory + ": " +
                               created.message());
    // A nonzero result is treated as an errno value and rendered with strerror.
    if (int error = Util_ReplaceFile(directory + name + kRecordSuffix, text); error != 0)
        ThrowSystemError("cannot write the record of VM " + name, error);
}

void RegisterVirtualMachine(const std::string& name, const std::string& configFilePath) {
    RegisterVirtualMachine(name, configFilePath, DefaultRegistryDirectory());
}

bool UnregisterVirtualMachine(const std::string& name, const std::string& registryDirectory) {
    // An invalid name cannot have a record, and rejecting it keeps "/" out of the path passed to
    // unlink.
    if (!IsValidVmName(name))
        return false;
    // Any unlink failure, not only a missing file, yields false.
    return ::unlink((WithSlash(registryDirectory) + name + kRecordSuffix).c_str()) == 0;
}

bool UnregisterVirtualMachine(const std::string& name) {
    return UnregisterVirtualMachine(name, DefaultRegistryDirectory());
}

}  // namespace Registry
}  // namespace KernCtl

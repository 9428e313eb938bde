// A VM's configuration file as far as reaching the VM goes: key = "value" lines, of which
// "controlSocket" names the VM's control socket and "displayName" its name. Other keys belong
// to other parts of the host and are left alone unless strictKeys asks otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Tamber {

struct VmConfigOptions {
    bool strictKeys = false;     // any key but the two above is an error
    bool requireSocket = false;  // the socket path must exist
    std::optional<std::string> socketOverride;
    std::optional<std::string> nameOverride;
    // A relative socket path is taken from here; by default from the file's directory.
    std::optional<std::string> baseDirectory;
};

struct VmConfig {
    std::string socketPath;
    std::string vmName;
    std::optional<size_t> bytesRead;  // set once the file has been read
};

// Nothing on success, else the English reason (naming the file).
std::optional<std::string> ReadVmConfig(const std::string& path, const VmConfigOptions& options,
                                        VmConfig& config);

// Writes a configuration naming the VM and its socket in one step. Throws std::system_error.
void WriteVmConfig(const std::string& path, const std::string& vmName,
                   const std::string& socketPath);

}  // namespace Tamber

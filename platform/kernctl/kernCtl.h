// The host's registry of running virtual machines: a directory with one small record per running
// VM ("<name>.vm": its name and the path of its configuration file), written by whatever starts
// the VM and removed when it stops.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace NodeCtl::Lib {

class NodeCtlException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace NodeCtl::Lib

namespace KernCtl {

// Fixed path of the registry (under $TESSAD_ROOT when that is set).
constexpr const char* kVmRegistryDirectory = "/var/run/corvane/vms/";

namespace Resource {

class VirtualMachine {
  public:
    VirtualMachine(std::string name, std::string configFilePath)
        : name(std::move(name)), configFilePath(std::move(configFilePath)) {}

    const std::string& GetName() const { return name; }
    // Empty when the record does not say (a malformed record still names a running VM).
    const std::string& GetConfigFilePath() const { return configFilePath; }

  private:
    std::string name;
    std::string configFilePath;
};

using VirtualMachineList = std::vector<std::shared_ptr<VirtualMachine>>;

class ResourceInfoImpl {
  public:
    ResourceInfoImpl();  // the host's registry
    explicit ResourceInfoImpl(std::string registryDirectory);

    // The registered VMs ordered by name. No registry directory means no VM has ever been
    // registered: an empty list. Throws NodeCtl::Lib::NodeCtlException when the registry
    // exists but cannot be read. A record that cannot be read or parsed, or that names no
    // configuration file, yields a VM (named after the record's file) with an empty path.
    VirtualMachineList GetRunningVirtualMachines() const;

  private:
    std::string registryDirectory;
};

}  // namespace Resource

namespace Registry {

// Letters, digits, '.', '_' and '-', 1 to 64 characters, not starting with '.'.
bool IsValidVmName(const std::string& name);

// Writes (or replaces) the VM's record in one step, creating the registry directory if needed.
// Throws NodeCtl::Lib::NodeCtlException on an invalid name or a failed write.
void RegisterVirtualMachine(const std::string& name, const std::string& configFilePath,
                            const std::string& registryDirectory);
void RegisterVirtualMachine(const std::string& name, const std::string& configFilePath);

// Removes the record; false when there was none.
bool UnregisterVirtualMachine(const std::string& name, const std::string& registryDirectory);
bool UnregisterVirtualMachine(const std::string& name);

std::string DefaultRegistryDirectory();

}  // namespace Registry
}  // namespace KernCtl

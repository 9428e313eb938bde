// Telling the host's running VMs whether the repository is accessible: one VM at a time, each
// step a TsTamberOp that the calling thread waits for. TsContext::NotifyAccessState (defined in
// this unit's .cpp) is the entry point.
#pragma once

#include <memory>
#include <string>

#include "platform/plinth/log.h"
#include "platform/tamber/tamber.h"

namespace Tessary {

// A client for the VM whose configuration file is at path, or empty when the file cannot be
// loaded (the load's failure is logged by its operation).
std::shared_ptr<TamberOnline> CreateTamberClient(
    const std::string& path, const Plinth::Ref<Plinth::Service::Logger>& logger);

}  // namespace Tessary

// One service per host root: an exclusive lock on a file beside the PID file, held until the
// process ends. Unlike a check of the socket or the PID file, taking the lock is atomic, so of
// two instances started in the same instant exactly one goes on.
#pragma once

#include <string>

#include "platform/util/uniqueDescriptor.h"

namespace Tessary {

// Returns the descriptor that holds the lock; the lock goes with it. Throws Plinth::Exception
// when another process holds it, Plinth::SystemException when the file cannot be opened.
UniqueDescriptor LockInstance(const std::string& path);

}  // namespace Tessary

/*
 * Hands out one process-wide SystemFactory, built on first use.
 */
#include "platform/plinth/systemFactory.h"

namespace Plinth::System {

SystemFactory& GetSystemFactory() {
    static SystemFactory factory;
    return factory;
}

}  // namespace Plinth::System

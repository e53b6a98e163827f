#pragma once

#include <Poco/Logger.h>

namespace Nobrel::Sync {

/// The engine's log, "Sync": the steps of a cycle and the worker write there.
inline Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

} // namespace Nobrel::Sync

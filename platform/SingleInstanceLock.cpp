/*
 * Fixes the lock's path at construction and reads the held state from the handle alone, -1 meaning
 * free.
 */
#include "platform/SingleInstanceLock.h"

#include "platform/Platform.h"

namespace Nobrel::Platform {

SingleInstanceLock::SingleInstanceLock(const std::string& name, const std::string& fallbackFolder)
{
    _folder = Platform::instance().runtimePath();
    if (_folder.empty())
        _folder = fallbackFolder;
    _path = _folder + Platform::instance().pathSeparator() + name + ".lock";
}

SingleInstanceLock::~SingleInstanceLock()
{
    unlock();
}

bool SingleInstanceLock::isLocked() const
{
    return _handle != -1;
}

const std::string& SingleInstanceLock::path() const
{
    return _path;
}

bool SingleInstanceLock::isHeld(const std::string& name, const std::string& fallbackFolder)
{
    SingleInstanceLock probe(name, fallbackFolder);
    // A lock the probe wins is released by its destructor on return; Failed gives false too, so
    // false does not prove the lock free.
    return probe.tryLock() == Result::HeldElsewhere;
}

} // namespace Nobrel::Platform

#include "platform/SingleInstanceLock.h"

#include "platform/Platform.h"
#include "platform/WindowsPath.h"

#include <cstdio>
#include <mutex>
#include <set>

#include <windows.h>

namespace Nobrel::Platform {

namespace {

// A mutex is recursive for its owning thread, so a second object of this
// process would be granted it again: the names held here are kept apart.
std::mutex heldMutex;
std::set<std::string> heldNames;

/// The mutex name for a lock file path: per session ("Local\"), case-folded like
/// the path itself, hashed because object names may not hold a backslash and
/// must stay short.
std::wstring mutexName(const std::string& path)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (char c : path)
    {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 'A' && byte <= 'Z')
            byte = static_cast<unsigned char>(byte - 'A' + 'a');
        if (byte == '/')
            byte = '\\';
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return L"Local\\NobrelSync-lock-" + WindowsPath::widen(text);
}

} // namespace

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

SingleInstanceLock::Result SingleInstanceLock::tryLock()
{
    if (_handle != -1)
        return Result::Acquired;
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        if (heldNames.count(_path) != 0)
            return Result::HeldElsewhere;
    }
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutexName(_path).c_str());
    if (mutex == nullptr)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? Result::HeldElsewhere : Result::Failed;
    // An abandoned mutex (its holder ended without releasing it) is ours now.
    const DWORD waited = ::WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    {
        ::CloseHandle(mutex);
        return waited == WAIT_TIMEOUT ? Result::HeldElsewhere : Result::Failed;
    }
    std::lock_guard<std::mutex> guard(heldMutex);
    heldNames.insert(_path);
    _handle = reinterpret_cast<std::intptr_t>(mutex);
    return Result::Acquired;
}

void SingleInstanceLock::unlock()
{
    if (_handle == -1)
        return;
    HANDLE mutex = reinterpret_cast<HANDLE>(_handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
    _handle = -1;
    std::lock_guard<std::mutex> guard(heldMutex);
    heldNames.erase(_path);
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
    return probe.tryLock() == Result::HeldElsewhere;
}

} // namespace Nobrel::Platform

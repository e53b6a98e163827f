#include "platform/SingleInstanceLock.h"

#include "platform/Platform.h"
#include "platform/WindowsPath.h"

#include <cstdio>

#include <windows.h>

namespace Nobrel::Platform {

namespace {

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

SingleInstanceLock::Result SingleInstanceLock::tryLock()
{
    if (_handle != -1)
        return Result::Acquired;
    // The lock is the named object's existence, not its ownership: ownership
    // belongs to a thread, is given again to the thread that has it and is
    // handed to the next comer when that thread ends while the process goes on.
    // The object lives while any handle to it is open, and the system closes a
    // process's handles however it ends. The creation itself is atomic: of two
    // starters exactly one makes the object.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutexName(_path).c_str());
    const DWORD error = ::GetLastError();
    if (mutex == nullptr)
        // Denied: made by another account in this session.
        return error == ERROR_ACCESS_DENIED ? Result::HeldElsewhere : Result::Failed;
    if (error == ERROR_ALREADY_EXISTS)
    {
        ::CloseHandle(mutex);
        return Result::HeldElsewhere;
    }
    _handle = reinterpret_cast<std::intptr_t>(mutex);
    return Result::Acquired;
}

void SingleInstanceLock::unlock()
{
    if (_handle == -1)
        return;
    ::CloseHandle(reinterpret_cast<HANDLE>(_handle));
    _handle = -1;
}

} // namespace Nobrel::Platform

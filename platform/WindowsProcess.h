#pragma once

namespace Nobrel::Platform {

/// Settings of the running process and its threads: the lowest priority for
/// background threads; the local time zone needs nothing on Windows.
///
/// Stateless. The priority call affects only the calling thread.
class WindowsProcess
{
public:
    /// THREAD_PRIORITY_LOWEST for this thread, then background mode where the
    /// system grants it (its disk and memory use go last too, as a scan's
    /// should). False when not even the priority could be set.
    bool setCurrentThreadLowestPriority() const;
    /// Nothing to do: the C runtime reads the zone from the system once, on
    /// its first conversion, and keeps it (Windows does not name zones in TZ).
    void settleLocalTimeZone() const;
};

} // namespace Nobrel::Platform

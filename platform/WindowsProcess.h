#pragma once

namespace Nobrel::Platform {

/// Settings of the running process and its threads: the local time zone read
/// once, and the lowest scheduling priority for background threads.
///
/// Stateless. settleLocalTimeZone changes the environment: call it before any
/// thread starts. The priority call affects only the calling thread.
class WindowsProcess
{
public:
    /// SCHED_IDLE, else nice 19 for this thread; false when neither was allowed.
    bool setCurrentThreadLowestPriority() const;
    /// TZ=":/etc/localtime" unless the user set TZ, then tzset().
    void settleLocalTimeZone() const;
};

} // namespace Nobrel::Platform

#pragma once

namespace Nobrel::Platform {

/// Turns the user's stop requests (Ctrl-C, a termination request) into something
/// the main loop waits for, instead of a handler that runs on any thread.
class TerminationSignal
{
public:
    /// Call first in main, before any thread starts: the threads inherit the
    /// blocked signals, so only wait() ever receives them. Also undoes an
    /// inherited "ignore" of those signals.
    static void block();
    /// Waits up to timeoutMs; true when a stop request arrived.
    static bool wait(int timeoutMs);
};

} // namespace Nobrel::Platform

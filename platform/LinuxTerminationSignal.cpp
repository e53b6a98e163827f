#include "platform/TerminationSignal.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>

#include <pthread.h>

namespace Nobrel::Platform {

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void TerminationSignal::block()
{
    // A shell starts background commands with SIGINT ignored, and an ignored
    // signal is dropped even while blocked: restore the default so it stays pending.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationSignal::wait(int timeoutMs)
{
    sigset_t set = stopSignals();
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    for (;;)
    {
        int signal = sigtimedwait(&set, nullptr, &timeout);
        if (signal > 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace Nobrel::Platform

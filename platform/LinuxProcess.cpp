#include "platform/LinuxProcess.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace Nobrel::Platform {

bool LinuxProcess::setCurrentThreadLowestPriority() const
{
    struct sched_param param;
    std::memset(&param, 0, sizeof(param));
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0)
        return true;
    // On Linux a nice value belongs to the thread, addressed by its id.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

void LinuxProcess::settleLocalTimeZone() const
{
    // glibc checks the default zone file on each conversion while TZ is unset;
    // naming that same file reads it once.
    if (::getenv("TZ") == nullptr)
        ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

} // namespace Nobrel::Platform

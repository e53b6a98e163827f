#pragma once

#include <string>

namespace Nobrel {

/// Every timing constant of the client in one place, with the designed values
/// as defaults. Tests inject smaller values with set(); the programs read an
/// optional override from the environment variable NOBRELSYNC_TIMING, a test
/// hook that is off unless set ("name=value,name=value", names as below).
struct Timing
{
    int loopWaitMs = 5000;          ///< "loopwait": the worker's wait on its change queue
    int pendingIntervalModulo = 30; ///< "pendingmodulo": cycles 0..N-1 s apart while a sync is pending
    int fixedIntervalSec = 120;     ///< "fixed": idle interval
    int failedIntervalSec = 480;    ///< "failed": idle interval after certain failures
    int refreshSleepMs = 2000;      ///< "refreshsleep": one sleep of the lock refresher
    int refreshSleeps = 30;         ///< "refreshsleeps": sleeps between two refreshes (60 s)
    int scanStartDelayMs = 5000;    ///< "scandelay": between loading the store and walking the folder
    int connectorTimeoutSec = 8;    ///< "connector": logins and downloads
    int uploadTimeoutSec = 20;      ///< "upload": one upload request
    int syncRequestTimeoutSec = 300; ///< "syncrequest": lock, delta, transactions, checksums
    int refreshTimeoutSec = 10;     ///< "refresh": one lock refresh request
    int uiTimerMs = 5000;           ///< "uitimer": the tray's polling timer
    int problemRetrySec = 60;       ///< "retry": first delay before an item set aside is tried again
    int problemRetryMaxSec = 3600;  ///< "retrymax": the delay doubles per attempt up to this

    /// The values in force.
    static Timing current();
    /// Replaces the values in force (tests).
    static void set(const Timing& timing);
    /// Applies NOBRELSYNC_TIMING when set; unknown names and bad numbers are ignored.
    static void loadFromEnvironment();
    /// Applies one override text to t; false when any part was ignored.
    static bool parse(const std::string& text, Timing& t);
};

} // namespace Nobrel

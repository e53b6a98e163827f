#include "engine/RefreshLockActivity.h"
#include "support/Timing.h"

#include <gtest/gtest.h>

using Nobrel::Sync::RefreshLockActivity;

namespace {

/// The designed timings again when a test ends.
struct TimingScope
{
    explicit TimingScope(const Nobrel::Timing& timing) : saved(Nobrel::Timing::current()) { Nobrel::Timing::set(timing); }
    ~TimingScope() { Nobrel::Timing::set(saved); }
    Nobrel::Timing saved;
};

} // namespace

// A cycle stops the refresher right after its unlock: a stop must cut the
// sleep short, or every cycle would wait out the rest of it (an hour here,
// which the test's time-out would catch).
TEST(RefreshLockActivity, StopCutsTheSleepShortAndTheRefresherCanStartAgain)
{
    Nobrel::Timing timing;
    timing.refreshSleepMs = 3600 * 1000;
    timing.refreshSleeps = 30;
    TimingScope scope(timing);

    RefreshLockActivity refresher;
    for (int round = 0; round < 2; ++round)
    {
        refresher.start();
        EXPECT_TRUE(refresher.isRunning());
        refresher.stop();
        EXPECT_FALSE(refresher.isRunning());
    }
}

/*
 * Pins down the defaults of Timing and how override text changes them, first through parse on a
 * local object, then through an environment variable. Entries are judged one by one: a bad one
 * makes parse return false, but good ones still apply. The environment test works on the shared
 * current value, so it sets the defaults before and after.
 */
#include "support/Timing.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

using Nobrel::Timing;

TEST(Timing, DefaultsAreTheDesignedValues)
{
    Timing t;
    EXPECT_EQ(t.loopWaitMs, 5000);
    EXPECT_EQ(t.pendingIntervalModulo, 30);
    EXPECT_EQ(t.fixedIntervalSec, 120);
    EXPECT_EQ(t.failedIntervalSec, 480);
    // Only the product counts: one minute in total, however it is divided.
    EXPECT_EQ(t.refreshSleepMs * t.refreshSleeps, 60000);
    EXPECT_EQ(t.scanStartDelayMs, 5000);
    EXPECT_EQ(t.connectorTimeoutSec, 8);
    EXPECT_EQ(t.uploadTimeoutSec, 20);
    EXPECT_EQ(t.syncRequestTimeoutSec, 300);
    EXPECT_EQ(t.refreshTimeoutSec, 10);
    EXPECT_EQ(t.uiTimerMs, 5000);
}

TEST(Timing, OverrideTextSetsKnownNamesOnly)
{
    struct Case
    {
        const char* text;
        bool allUsed;
        int loopWait;
        int fixed;
    };
    const Case cases[] = {
        {"loopwait=100,fixed=2", true, 100, 2},
        {"loopwait=100,bogus=1", false, 100, 120},
        {"loopwait=-5", false, 5000, 120},
        {"loopwait=12x", false, 5000, 120},
        {"fixed=", false, 5000, 120},
        {"", true, 5000, 120},
    };
    for (const auto& c : cases)
    {
        // A fresh object per case, so a field the text does not set shows its default, such as 120
        // after "loopwait=100,bogus=1".
        Timing t;
        EXPECT_EQ(Timing::parse(c.text, t), c.allUsed) << c.text;
        EXPECT_EQ(t.loopWaitMs, c.loopWait) << c.text;
        EXPECT_EQ(t.fixedIntervalSec, c.fixed) << c.text;
    }
    Timing t;
    Timing::parse("pendingmodulo=0", t);
    EXPECT_EQ(t.pendingIntervalModulo, 1); // never a modulo of zero
}

TEST(Timing, EnvironmentOverrideIsAppliedOnlyWhenSet)
{
    Timing::set(Timing());
    {
        Nobrel::Test::ScopedEnv off("NOBRELSYNC_TIMING", std::nullopt);
        Timing::loadFromEnvironment();
        EXPECT_EQ(Timing::current().loopWaitMs, 5000);
    }
    {
        Nobrel::Test::ScopedEnv on("NOBRELSYNC_TIMING", std::string("scandelay=10"));
        Timing::loadFromEnvironment();
        EXPECT_EQ(Timing::current().scanStartDelayMs, 10);
    }
    Timing::set(Timing());
}

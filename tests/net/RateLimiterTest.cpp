#include "net/RateLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

using Nobrel::RateLimiter;

namespace {

/// A clock that moves only when the limiter sleeps.
struct FakeTime
{
    std::int64_t now = 1000000;
    std::int64_t slept = 0;
    std::function<void()> onSleep;

    RateLimiter limiter(std::int64_t rate)
    {
        return RateLimiter(
            rate, [this] { return now; },
            [this](std::int64_t micros) {
                now += micros;
                slept += micros;
                if (onSleep)
                    onSleep();
            });
    }
};

} // namespace

TEST(RateLimiterTest, ATransferTakesItsSizeOverTheRate)
{
    const struct
    {
        std::int64_t rate;
        std::size_t block;
        std::size_t total;
    } cases[] = {
        {100 * 1024, 64 * 1024, 10 * 1024 * 1024},  // blocks smaller than a burst
        {50 * 1024, 256 * 1024, 5 * 1024 * 1024},   // blocks larger than a burst
        {1024 * 1024, 1024, 4 * 1024 * 1024},       // many small blocks
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        FakeTime time;
        RateLimiter limiter = time.limiter(c.rate);
        for (std::size_t sent = 0; sent < c.total; sent += c.block)
            ASSERT_TRUE(limiter.acquire(c.block));
        const double seconds = static_cast<double>(time.now - 1000000) / 1e6;
        const double expected = static_cast<double>(c.total) / static_cast<double>(c.rate);
        // The first quarter second's worth goes at once.
        EXPECT_GE(seconds, expected * 0.9 - 0.25);
        EXPECT_LE(seconds, expected * 1.1);
    }
}

TEST(RateLimiterTest, NoLimitNeverWaitsAndAPauseEndsAWait)
{
    FakeTime time;
    RateLimiter open = time.limiter(0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(open.acquire(1024 * 1024));
    EXPECT_EQ(time.slept, 0);

    // One megabyte at 10 KiB/s owes about 100 s; a pause after a second ends it.
    RateLimiter slow = time.limiter(10 * 1024);
    std::atomic<bool> cancel{false};
    const std::int64_t start = time.now;
    time.onSleep = [&] {
        if (time.now - start >= 1000000)
            cancel = true;
    };
    EXPECT_FALSE(slow.acquire(1024 * 1024, &cancel));
    EXPECT_LE(time.now - start, 1200000);
    // Bytes that did not go are not owed: the next small block goes at once.
    cancel = false;
    time.onSleep = nullptr;
    const std::int64_t before = time.slept;
    EXPECT_TRUE(slow.acquire(1024, &cancel));
    EXPECT_EQ(time.slept, before);
}

TEST(RateLimiterTest, ANewRateTakesEffect)
{
    FakeTime time;
    RateLimiter limiter = time.limiter(1024);
    limiter.setRate(1024 * 1024);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(limiter.acquire(128 * 1024));
    EXPECT_LE(time.now - 1000000, 1100000);
    limiter.setRate(0);
    const std::int64_t before = time.slept;
    ASSERT_TRUE(limiter.acquire(100 * 1024 * 1024));
    EXPECT_EQ(time.slept, before);
}

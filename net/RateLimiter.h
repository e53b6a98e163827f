#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Nobrel {

/// Keeps a transfer under a rate the user chose: each block of bytes is let
/// through once the time it is owed has passed. A short burst (a quarter of a
/// second's worth) is allowed, so small requests are not slowed at all.
/// Waiting is done in short slices that look at a cancel flag, so pausing the
/// sync never waits for a throttled transfer to end.
///
/// Thread-safe; the waits of two callers add up, as they share the rate.
class RateLimiter
{
public:
    /// Monotonic microseconds, and a sleep of that many: real ones by default,
    /// a test's own otherwise.
    using Clock = std::function<std::int64_t()>;
    using Sleep = std::function<void(std::int64_t)>;

    /// bytesPerSecond 0 (or less): no limit.
    explicit RateLimiter(std::int64_t bytesPerSecond = 0, Clock clock = Clock(), Sleep sleep = Sleep());

    /// A new rate takes effect at the next block.
    void setRate(std::int64_t bytesPerSecond);
    std::int64_t rate() const;

    /// Waits until bytes may go. False when cancel became true while waiting
    /// (the bytes then count as not sent). beforeWait is told how long the
    /// wait will be before it starts (a request's deadline grows by it).
    bool acquire(std::size_t bytes, const std::atomic<bool>* cancel = nullptr,
                 const std::function<void(std::int64_t)>& beforeWait = nullptr);

private:
    /// Longest single sleep, so that a cancel is seen soon.
    static constexpr std::int64_t kSliceMicros = 100 * 1000;

    mutable std::mutex _mutex;
    std::int64_t _rate = 0;
    Clock _clock;
    Sleep _sleep;
    /// Bytes that may go now; negative while a block waits for its time.
    double _allowance = 0;
    std::int64_t _last = 0;
};

} // namespace Nobrel

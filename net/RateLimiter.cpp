/*
 * Limits throughput with an allowance of bytes that refills with time, up to a quarter second's
 * worth. acquire books its block under the mutex, then sleeps off any debt without holding it, so
 * other callers can queue behind that debt meanwhile.
 */
#include "net/RateLimiter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Nobrel {

namespace {

std::int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMicros(std::int64_t micros)
{
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

} // namespace

RateLimiter::RateLimiter(std::int64_t bytesPerSecond, Clock clock, Sleep sleep)
    : _clock(clock ? std::move(clock) : Clock(steadyMicros)), _sleep(sleep ? std::move(sleep) : Sleep(sleepMicros))
{
    setRate(bytesPerSecond);
}

void RateLimiter::setRate(std::int64_t bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _rate = std::max<std::int64_t>(0, bytesPerSecond);
    _allowance = static_cast<double>(_rate) / 4;
    // Restarting the clock here keeps time spent under the old rate, or without a limit, from
    // being credited at the new one.
    _last = _clock();
}

std::int64_t RateLimiter::rate() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _rate;
}

bool RateLimiter::acquire(std::size_t bytes, const std::atomic<bool>* cancel,
                          const std::function<void(std::int64_t)>& beforeWait)
{
    std::int64_t wait = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_rate <= 0)
            return true;
        const std::int64_t now = _clock();
        const double burst = static_cast<double>(_rate) / 4;
        _allowance = std::min(burst, _allowance + static_cast<double>(now - _last) * static_cast<double>(_rate) / 1e6);
        _last = now;
        // May go below zero: at 1000000 bytes per second with a full allowance of 250000, a block
        // of 500000 leaves -250000 and waits 250000 microseconds. The next caller starts from that
        // debt.
        _allowance -= static_cast<double>(bytes);
        if (_allowance < 0)
            wait = static_cast<std::int64_t>(-_allowance * 1e6 / static_cast<double>(_rate));
    }
    if (wait > 0 && beforeWait)
        beforeWait(wait);
    const std::int64_t until = _clock() + wait;
    // The rest is measured again after each slice, so a sleep that overruns shortens what follows.
    for (std::int64_t left = wait; left > 0; left = until - _clock())
    {
        if (cancel && cancel->load())
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Gives the unsent bytes back, so that later callers do not wait for them.
            _allowance += static_cast<double>(bytes);
            return false;
        }
        _sleep(std::min(left, kSliceMicros));
    }
    return true;
}

} // namespace Nobrel

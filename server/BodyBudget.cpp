/*
 * Counts the bytes in use against a fixed capacity under one mutex and lets callers wait on a
 * condition variable for room. A Reservation remembers what one request took, so that its
 * destructor returns just that amount; the budget it points to has to outlive it.
 */
#include "server/BodyBudget.h"

#include <algorithm>

namespace Nobrel::Server {

BodyBudget::BodyBudget(std::int64_t capacityBytes) : _capacity(std::max<std::int64_t>(capacityBytes, 0))
{
}

BodyBudget::~BodyBudget() = default;

bool BodyBudget::acquire(std::int64_t bytes, std::chrono::milliseconds wait)
{
    if (bytes <= 0)
        return true;
    if (bytes > _capacity)
        return false;
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_freed.wait_for(lock, wait, [&] { return _capacity - _inUse >= bytes; }))
        return false;
    _inUse += bytes;
    _peak = std::max(_peak, _inUse);
    return true;
}

void BodyBudget::release(std::int64_t bytes)
{
    if (bytes <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _inUse = std::max<std::int64_t>(_inUse - bytes, 0);
    }
    // Waiters may want different amounts, so all of them are woken and test again whether theirs
    // fits.
    _freed.notify_all();
}

std::int64_t BodyBudget::capacity() const
{
    return _capacity;
}

std::int64_t BodyBudget::inUse() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _inUse;
}

std::int64_t BodyBudget::peak() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _peak;
}

BodyBudget::Reservation::Reservation() = default;

BodyBudget::Reservation::~Reservation()
{
    reset();
}

bool BodyBudget::Reservation::growTo(BodyBudget* budget, std::int64_t bytes, std::chrono::milliseconds wait)
{
    if (budget == nullptr || bytes <= FREE_BYTES || bytes <= _bytes)
        return true;
    if (_budget != nullptr && _budget != budget)
        reset();
    // Only the difference is taken: growing from 100000 to 150000 acquires 50000. On refusal the
    // bytes already held stay reserved.
    if (!budget->acquire(bytes - _bytes, wait))
        return false;
    _budget = budget;
    _bytes = bytes;
    return true;
}

void BodyBudget::Reservation::reset()
{
    if (_budget != nullptr)
        _budget->release(_bytes);
    _budget = nullptr;
    _bytes = 0;
}

std::int64_t BodyBudget::Reservation::bytes() const
{
    return _bytes;
}

} // namespace Nobrel::Server

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Nobrel::Server {

/// The bytes of request bodies that the server may hold in memory at once.
/// A handler that reads a body into memory first reserves the body's size
/// here (bodies up to FREE_BYTES need no reservation: forms and the usual sync
/// messages); when the budget is spent it waits a little for others to finish,
/// and is refused after that (the request is then answered 503). Thus many
/// large bodies in parallel cost at most the budget, whatever their number.
/// Safe for concurrent use.
class BodyBudget
{
public:
    /// Bodies this small are not counted: their number is bounded by the
    /// server's threads, and their sum by threads x FREE_BYTES.
    static constexpr std::int64_t FREE_BYTES = 65536;

    explicit BodyBudget(std::int64_t capacityBytes);
    virtual ~BodyBudget();
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    /// Takes bytes from the budget, waiting up to wait for them to be free.
    /// False when they did not become free in time, or when bytes exceed the
    /// whole capacity (such a body could never fit).
    bool acquire(std::int64_t bytes, std::chrono::milliseconds wait);
    /// Gives back bytes taken by acquire.
    void release(std::int64_t bytes);

    std::int64_t capacity() const;
    std::int64_t inUse() const;
    /// The most that was ever in use at once.
    std::int64_t peak() const;

    /// Bytes taken from a budget by one request, given back when it goes.
    /// Grows in steps for a body whose length is not known up front.
    class Reservation
    {
    public:
        Reservation();
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        /// Makes the reservation at least bytes large (the first FREE_BYTES
        /// are free); false when the budget did not allow it. A null budget
        /// allows everything.
        bool growTo(BodyBudget* budget, std::int64_t bytes, std::chrono::milliseconds wait);
        void reset();
        std::int64_t bytes() const;

    private:
        BodyBudget* _budget = nullptr;
        std::int64_t _bytes = 0;
    };

private:
    const std::int64_t _capacity;
    mutable std::mutex _mutex;
    std::condition_variable _freed;
    std::int64_t _inUse = 0;
    std::int64_t _peak = 0;
};

} // namespace Nobrel::Server

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Nobrel::Server {

/// Misbehaviour on purpose, for tests of the client's recovery paths. All off by
/// default. Set once at start-up; the counters are safe for concurrent use.
class FaultSwitches
{
public:
    FaultSwitches();
    FaultSwitches(const FaultSwitches& other);
    FaultSwitches& operator=(const FaultSwitches& other);
    virtual ~FaultSwitches();

    /// Applies one setting by its name (the config file's key in [faults], the
    /// command-line flag without "--fault-"). False for an unknown name or a bad value.
    bool set(const std::string& name, const std::string& value);

    /// Downloads answer 200 with the whole file whatever Range asks.
    bool ignoreRange = false;
    /// Transfer bodies (download answers, upload requests) are cut after this
    /// many bytes and the connection dropped; negative: never.
    std::int64_t cutAfterBytes = -1;
    /// Only this many transfers are cut; 0: every one.
    int cutTimes = 0;
    /// getsyncdelta answers GETDELTAFAIL.
    bool deltaFail = false;
    /// Announced protocol version (lock "syncversion" and the delta's version field).
    std::string syncVersion = "2";
    /// endtransaction answers result false with this message; empty: off.
    std::string refuseTransactions;
    /// Every answer waits this long first.
    int delayMs = 0;

    /// True when this transfer is to be cut (counts it against cutTimes).
    bool takeCut();

private:
    std::atomic<int> _cutsTaken{0};
};

} // namespace Nobrel::Server

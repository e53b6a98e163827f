/*
 * Turns named text settings into faults and decides for each transfer whether to cut it. set()
 * trims the value and picks the field by name, so dash and underscore spellings reach the same
 * one. takeCut() then reads these plain fields from server threads and shares one atomic counter
 * between them, so the settings have to be in place before requests are served.
 */
#include "server/FaultSwitches.h"

#include "server/ServerConfig.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace Nobrel::Server {

FaultSwitches::FaultSwitches() = default;

// The atomic counter cannot be copy-constructed, so the members take their defaults first and the
// assignment then overwrites them.
FaultSwitches::FaultSwitches(const FaultSwitches& other)
{
    *this = other;
}

FaultSwitches& FaultSwitches::operator=(const FaultSwitches& other)
{
    ignoreRange = other.ignoreRange;
    cutAfterBytes = other.cutAfterBytes;
    cutTimes = other.cutTimes;
    deltaFail = other.deltaFail;
    syncVersion = other.syncVersion;
    refuseTransactions = other.refuseTransactions;
    delayMs = other.delayMs;
    _cutsTaken = other._cutsTaken.load();
    return *this;
}

FaultSwitches::~FaultSwitches() = default;

bool FaultSwitches::set(const std::string& name, const std::string& value)
{
    std::string v = Poco::trim(value);
    try
    {
        if (name == "ignore-range" || name == "ignore_range")
            return ServerConfig::parseFlag(v, ignoreRange);
        if (name == "delta-fail" || name == "delta_fail")
            return ServerConfig::parseFlag(v, deltaFail);
        if (name == "cut-after" || name == "cut_after")
        {
            cutAfterBytes = Poco::NumberParser::parse64(v);
            return cutAfterBytes >= 0;
        }
        if (name == "cut-times" || name == "cut_times")
        {
            cutTimes = Poco::NumberParser::parse(v);
            return cutTimes >= 0;
        }
        if (name == "sync-version" || name == "sync_version")
        {
            syncVersion = v;
            return true;
        }
        if (name == "refuse-transactions" || name == "refuse_transactions")
        {
            bool on = false;
            // An empty value or an "on" flag gives the stock message, an "off" flag clears it, and
            // other text becomes the message itself.
            if (v.empty() || ServerConfig::parseFlag(v, on))
                refuseTransactions = (v.empty() || on) ? "refused" : "";
            else
                refuseTransactions = v;
            return true;
        }
        if (name == "delay-ms" || name == "delay_ms")
        {
            delayMs = Poco::NumberParser::parse(v);
            return delayMs >= 0 && delayMs <= 600000;
        }
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
    return false;
}

bool FaultSwitches::takeCut()
{
    if (cutAfterBytes < 0)
        return false;
    if (cutTimes == 0)
        return true;
    // With cutTimes 2 the counter yields 0, 1, 2: two transfers are cut and the third passes.
    return _cutsTaken.fetch_add(1) < cutTimes;
}

} // namespace Nobrel::Server

/*
 * Keeps one process-wide set of timing values behind a mutex and overrides parts of it from text.
 * Readers take a whole copy, so they never see a half-replaced set, but a copy already taken does
 * not follow later changes. The environment override starts from the values in force and parses on
 * a private copy before publishing it.
 */
#include "support/Timing.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace Nobrel {

namespace {

std::mutex timingMutex;
Timing timingInForce;

} // namespace

Timing Timing::current()
{
    // A copy: a test may set new values while threads of an earlier run still read.
    std::lock_guard<std::mutex> lock(timingMutex);
    return timingInForce;
}

void Timing::set(const Timing& timing)
{
    std::lock_guard<std::mutex> lock(timingMutex);
    timingInForce = timing;
}

// Works item by item, so good items apply even when others are ignored: "loopwait=10,retry=x" sets
// loopWaitMs to 10, leaves problemRetrySec alone and returns false. When a name is repeated, the
// last valid value wins.
bool Timing::parse(const std::string& text, Timing& t)
{
    struct Entry
    {
        const char* name;
        int Timing::*field;
    };
    static const Entry entries[] = {
        {"loopwait", &Timing::loopWaitMs},          {"pendingmodulo", &Timing::pendingIntervalModulo},
        {"fixed", &Timing::fixedIntervalSec},       {"failed", &Timing::failedIntervalSec},
        {"refreshsleep", &Timing::refreshSleepMs},  {"refreshsleeps", &Timing::refreshSleeps},
        {"scandelay", &Timing::scanStartDelayMs},   {"connector", &Timing::connectorTimeoutSec},
        {"upload", &Timing::uploadTimeoutSec},      {"syncrequest", &Timing::syncRequestTimeoutSec},
        {"refresh", &Timing::refreshTimeoutSec},    {"uitimer", &Timing::uiTimerMs},
        {"retry", &Timing::problemRetrySec},        {"retrymax", &Timing::problemRetryMaxSec},
    };
    bool allUsed = true;
    std::size_t pos = 0;
    // An empty text has no items and returns true. A trailing comma leaves one empty item, which
    // makes the result false.
    while (pos <= text.size() && !text.empty())
    {
        std::size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(pos, end - pos);
        std::size_t eq = item.find('=');
        bool used = false;
        if (eq != std::string::npos)
        {
            std::string name = item.substr(0, eq);
            int value = 0;
            const char* first = item.data() + eq + 1;
            const char* last = item.data() + item.size();
            auto [ptr, ec] = std::from_chars(first, last, value);
            // The whole remainder must be a non-negative int: "5s", " 5", "-1" and values too
            // large for int are refused.
            if (ec == std::errc() && ptr == last && first != last && value >= 0)
            {
                for (const auto& e : entries)
                {
                    if (name == e.name)
                    {
                        t.*(e.field) = value;
                        used = true;
                    }
                }
            }
        }
        allUsed = allUsed && used;
        pos = end + 1;
    }
    // A modulo of 0 would divide by zero.
    if (t.pendingIntervalModulo < 1)
        t.pendingIntervalModulo = 1;
    // A modulo of 0 raised to 1 still counts as used.
    return allUsed;
}

void Timing::loadFromEnvironment()
{
    const char* text = std::getenv("NOBRELSYNC_TIMING");
    if (!text || !*text)
        return;
    Timing t = current();
    // The result is not checked, so the valid parts of a partly bad override take effect.
    parse(text, t);
    set(t);
}

} // namespace Nobrel

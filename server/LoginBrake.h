#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Nobrel::Server {

/// Slows password guessing. Failed logins are counted per client address and
/// per account; past freeFailures, each further failure refuses logins for a
/// time that doubles with every failure, from firstDelay up to maxDelay:
///   - from that address, whatever the password (the right one too);
///   - for that account, from every address that has not logged into it before,
///     so guesses spread over many addresses are braked as well, while the
///     owner's own known addresses still get in.
/// A success clears the address's count and the account's, and makes the
/// address known to the account. Refused attempts are not checked and do not
/// count: the guesser gets one try per brake time. Each failure that sets a
/// brake is logged with address, account, count and time. Counts quiet for a
/// day are forgotten. Safe for concurrent use.
class LoginBrake
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Settings
    {
        int freeFailures = 5;
        std::chrono::milliseconds firstDelay{1000};
        std::chrono::milliseconds maxDelay{900000};
    };

    /// At most this many counts are kept (the longest quiet go first), and this
    /// many known addresses per account.
    static constexpr std::size_t MAX_ENTRIES = 10000;
    static constexpr std::size_t MAX_KNOWN_ADDRESSES = 32;

    explicit LoginBrake(Settings settings, Now now = Clock::now);
    virtual ~LoginBrake();

    /// How much longer a login from address for account (empty: not known yet)
    /// is refused; zero when it may be checked.
    std::chrono::milliseconds refusedFor(const std::string& address, const std::string& account);
    /// A wrong password (or unknown account: then account is empty).
    void failed(const std::string& address, const std::string& account);
    void succeeded(const std::string& address, const std::string& account);

private:
    struct Count
    {
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point refusedUntil;
        std::set<std::string> known;
    };

    /// Counts one failure; the brake time it sets (zero below the free failures).
    std::chrono::milliseconds count(Count& entry, Clock::time_point now) const;
    void forgetQuiet(std::map<std::string, Count>& table, Clock::time_point now);

    const Settings _settings;
    const Now _now;
    std::mutex _mutex;
    std::map<std::string, Count> _addresses;
    std::map<std::string, Count> _accounts;
};

} // namespace Nobrel::Server

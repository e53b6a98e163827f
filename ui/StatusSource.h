#pragma once

#include <string>

namespace Nobrel::Sync {

/// What the tray polls: the next user notification and the status text. The
/// application reads them from the runner; tests feed their own. GUI thread only.
class StatusSource
{
public:
    virtual ~StatusSource();
    /// False when there is nothing to show (or no runner).
    virtual bool nextNotification(std::string& title, std::string& message, std::string& extra) = 0;
    virtual std::string syncStatus() = 0;
    /// What waits for a retry or for the user, shown under the status; empty: nothing.
    virtual std::string waitingSummary() { return std::string(); }
};

/// The StatusSource of the runner in UiState.
class RunnerStatusSource : public StatusSource
{
public:
    bool nextNotification(std::string& title, std::string& message, std::string& extra) override;
    std::string syncStatus() override;
    std::string waitingSummary() override;
};

} // namespace Nobrel::Sync

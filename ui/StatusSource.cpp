/*
 * Answers the tray's polls from the runner in UiState, or with false, "Idle" or empty text when
 * there is none. The pointer is fetched anew on each call, so a change shows at the next poll.
 */
#include "ui/StatusSource.h"

#include "app/FSAppRunner.h"
#include "ui/UiState.h"

namespace Nobrel::Sync {

StatusSource::~StatusSource() = default;

bool RunnerStatusSource::nextNotification(std::string& title, std::string& message, std::string& extra)
{
    FSAppRunner* runner = UiState::get().runner;
    return runner && runner->getNextNotification(title, message, extra);
}

std::string RunnerStatusSource::syncStatus()
{
    FSAppRunner* runner = UiState::get().runner;
    return runner ? runner->getSyncStatus() : "Idle";
}

std::string RunnerStatusSource::waitingSummary()
{
    FSAppRunner* runner = UiState::get().runner;
    return runner ? runner->getWaitingSummary() : std::string();
}

} // namespace Nobrel::Sync

/*
 * Holds the one shared UiState and a fallback prompter, each built at first use.
 */
#include "ui/UiState.h"

#include "ui/WxPrompter.h"

namespace Nobrel::Sync {

UiState& UiState::get()
{
    static UiState state;
    return state;
}

Prompter& UiState::ask()
{
    static WxPrompter fallback;
    return prompter ? *prompter : fallback;
}

} // namespace Nobrel::Sync

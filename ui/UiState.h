#pragma once

#include <string>

namespace Nobrel::Sync {

class FSAppRunner;
class MyDialog;
class Prompter;

/// The process-wide state of the user interface, reachable from every handler:
/// the runner (null before start-up and after exit), the one settings dialog,
/// the exit flag set by the menu's "E&xit", the prompter and the update feed.
/// GUI thread only.
struct UiState
{
    FSAppRunner* runner = nullptr;
    MyDialog* dialog = nullptr;
    Prompter* prompter = nullptr;
    bool exiting = false;
    /// The update feed the configuration file names ("updatefeed"); empty: the
    /// home server's own (see UpdateCheck::feedUrlFor).
    std::string updateFeedUrl;

    /// The prompter in use; a WxPrompter when none was set.
    Prompter& ask();

    static UiState& get();
};

} // namespace Nobrel::Sync

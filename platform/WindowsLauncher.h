#pragma once

#include <string>

namespace Nobrel::Platform {

/// Opens URLs and folders with the desktop's default handler: xdg-open started
/// through posix_spawn with an argument vector, never through a shell.
///
/// Stateless; safe for concurrent use. The child is reaped by a detached thread,
/// so the caller (often the GUI thread) never waits for it.
class WindowsLauncher
{
public:
    /// False for what is no URL or absolute path (empty, a leading '-', a NUL)
    /// and when the program could not be started; its own outcome is not waited for.
    bool launch(const std::string& urlOrPath) const;
};

} // namespace Nobrel::Platform

#pragma once

#include <string>

namespace Nobrel::Platform {

/// Opens web pages and folders the way the user's shell does, never through a
/// command interpreter: an http(s) URL with ShellExecuteExW("open"), a folder
/// the same way through the shell's folder handler (whatever the path turned
/// into since it was looked at, it is only ever shown as a folder),
/// a file by showing it selected in Explorer ("explorer.exe /select,<path>",
/// started with CreateProcessW), so that a synced file is never run or opened
/// by its type from here.
///
/// Stateless; safe for concurrent use. Nothing is waited for.
class WindowsLauncher
{
public:
    /// False for what is neither an http(s) URL nor an existing absolute path
    /// (drive or UNC): empty, a leading '-', a NUL, a '"', a relative path,
    /// a device path, any other URL scheme (a protocol handler may start a
    /// program); and false when the shell could not be started.
    bool launch(const std::string& urlOrPath) const;

    /// The command line that shows path selected in Explorer: the program's
    /// quoted path and "/select," + path quoted by the rules the C runtime
    /// parses a command line with.
    static std::wstring explorerSelectCommandLine(const std::wstring& explorer, const std::wstring& path);
};

} // namespace Nobrel::Platform

#pragma once

#include <string>
#include <vector>

namespace Nobrel::Server {

/// Confinement of every path a client sends. A client path is relative, "/"
/// between components (this server reports "NOBREL_LINUX"), and each component
/// must be a plain name: not empty, not "." or "..", no "/" or "\", no NUL or
/// other control character, not a drive letter ("C:"), at most MAX_COMPONENT
/// bytes. Nothing here touches the disk. Safe for concurrent use (stateless).
class PathGuard
{
public:
    static constexpr std::size_t MAX_COMPONENT = 255;
    static constexpr std::size_t MAX_PATH = 4096;

    /// True when name may stand as one component of a path on disk.
    static bool isSafeComponent(const std::string& name);

    /// Splits a relative client path into its components; false (components
    /// untouched) when any component is unsafe or the path is absolute or empty.
    static bool split(const std::string& path, std::vector<std::string>& components);

    /// The components joined with "/".
    static std::string join(const std::vector<std::string>& components, std::size_t from = 0);

    /// A client identifier as one safe folder name: letters, digits, "-", "_" and
    /// "." stay (a leading "." is escaped), every other byte becomes "%XX". Two
    /// different identifiers never share a folder. Empty for an empty identifier.
    static std::string encodeClientId(const std::string& clientId);
};

} // namespace Nobrel::Server

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Nobrel::Torture {

using Hash = std::uint64_t;

/// A 64-bit hash of a file's content (enough to tell the few thousand
/// versions of one seed apart).
Hash contentHash(std::string_view content);
std::string hashText(Hash hash);

/// One content the driver wrote.
struct Version
{
    Hash hash = 0;
    int client = 0;
    int op = 0;
    std::string path;
    std::size_t size = 0;
    std::string what;
    /// Replaced or deleted on a client whose folder showed it: it may go.
    bool superseded = false;
    int supersededOp = -1;
    /// Written into a file that the client replaced at that very moment: it
    /// never stood under a name, so nothing has to keep it.
    bool lost = false;
    /// Clients whose folder showed it to the driver (written there, or read
    /// there when the user replaced or deleted it).
    std::set<int> seenOn;
};

/// Every content the driver wrote in one seed, and which of them the user
/// knowingly replaced or deleted. Contents are also kept on disk (by hash) so
/// that a partial file can be compared with the version it came from. Empty
/// content is not tracked: it cannot be told apart and counts as complete.
/// Not safe for concurrent use.
class VersionLedger
{
public:
    VersionLedger(std::uint64_t seed, const std::string& storeFolder);

    /// The first line of every new content: whose write it is.
    std::string header(int client, int op) const;
    /// The line that starts an appended piece.
    std::string appendHeader(int client, int op) const;

    void add(const std::string& content, int client, int op, const std::string& path, const std::string& what);
    void supersede(Hash hash, int op, int client);
    void markLost(Hash hash);

    /// Known content (empty content always is).
    bool known(std::string_view content) const;
    const Version* find(Hash hash) const;
    /// Versions that must still exist somewhere.
    std::vector<const Version*> mustSurvive() const;
    std::size_t count() const { return _versions.size(); }

    /// "v<op> (what, path, size)".
    std::string describe(const Version& version) const;
    /// What an unknown content looks like: whose header it carries, and whether
    /// it is a cut-off or a mix of a version.
    std::string explainUnknown(const std::string& content) const;

private:
    std::uint64_t _seed;
    std::string _store;
    std::map<Hash, Version> _versions;
};

} // namespace Nobrel::Torture

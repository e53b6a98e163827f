#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Nobrel::DataSync {

/// What a store knows: for each peer, the highest version of that peer's changes
/// it holds. Text form: "peer=version" pairs joined by ";", sorted by peer, versions
/// positive decimals; the empty text is the empty set.
class DataSyncStatusSet
{
public:
    /// Peer names and status texts longer than these are refused.
    static constexpr std::size_t MAX_PEER_BYTES = 256;
    static constexpr std::size_t MAX_TEXT_BYTES = 1024 * 1024;

    DataSyncStatusSet();
    /// Throws Nobrel::Exception when text is not a valid status text.
    explicit DataSyncStatusSet(const std::string& text);
    virtual ~DataSyncStatusSet();

    /// Parses text into out; false (out untouched) when it is not a valid status text.
    static bool parse(const std::string& text, DataSyncStatusSet& out);
    /// A peer name may appear in a status text: non-empty, at most MAX_PEER_BYTES,
    /// no '=', ';' or control character.
    static bool isValidPeer(const std::string& peer);

    std::string toString() const;

    /// Highest version held of peer (0 when none).
    std::int64_t get(const std::string& peer) const;
    /// Raises peer to version when that is higher.
    void raise(const std::string& peer, std::int64_t version);
    /// True when the change (peer, version) is held. Version 0 and below always is.
    bool covers(const std::string& peer, std::int64_t version) const;
    /// Pointwise maximum.
    void merge(const DataSyncStatusSet& other);

    bool empty() const;
    const std::map<std::string, std::int64_t>& entries() const;
    bool operator==(const DataSyncStatusSet& other) const;

private:
    std::map<std::string, std::int64_t> _versions;
};

} // namespace Nobrel::DataSync

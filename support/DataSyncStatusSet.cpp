/*
 * Keeps one highest version per peer and converts the set to and from a canonical text. An absent
 * peer counts as version 0, and both ways of adding entries, parse and raise, keep out versions
 * that are not positive. That lets covers be a single comparison and makes equal sets compare
 * equal as maps and as texts.
 */
#include "support/DataSyncStatusSet.h"

#include "support/Exception.h"

#include <algorithm>
#include <limits>

namespace Nobrel::DataSync {

namespace {

// Positive decimal without sign, leading zeros or overflow.
bool parseVersion(const std::string& text, std::int64_t& out)
{
    // The largest 64-bit value has 19 digits. Refusing a leading zero also refuses "0" itself, so
    // a parsed version is positive.
    if (text.empty() || text.size() > 19 || text[0] == '0')
        return false;
    std::int64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580, digit 7 passes and gives the maximum, while digit 8 lowers the limit
        // to 922337203685477579 and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

} // namespace

DataSyncStatusSet::DataSyncStatusSet() = default;

DataSyncStatusSet::DataSyncStatusSet(const std::string& text)
{
    // Quotes at most 64 bytes, so an oversized text does not end up whole in the error.
    if (!parse(text, *this))
        throw Nobrel::Exception("Invalid sync status set: " + text.substr(0, 64));
}

DataSyncStatusSet::~DataSyncStatusSet() = default;

bool DataSyncStatusSet::isValidPeer(const std::string& peer)
{
    if (peer.empty() || peer.size() > MAX_PEER_BYTES)
        return false;
    return std::none_of(peer.begin(), peer.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast lets UTF-8 names through.
        auto u = static_cast<unsigned char>(c);
        return c == '=' || c == ';' || u < 0x20 || u == 0x7f;
    });
}

bool DataSyncStatusSet::parse(const std::string& text, DataSyncStatusSet& out)
{
    if (text.size() > MAX_TEXT_BYTES)
        return false;
    std::map<std::string, std::int64_t> versions;
    std::size_t pos = 0;
    // An empty text skips the loop and yields the empty set.
    while (pos < text.size())
    {
        std::size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(pos, end - pos);
        // Splits at the first '='. In "a=1=2" the version part is "1=2", which parseVersion
        // refuses.
        std::size_t eq = pair.find('=');
        if (eq == std::string::npos)
            return false;
        std::string peer = pair.substr(0, eq);
        std::int64_t version = 0;
        if (!isValidPeer(peer) || !parseVersion(pair.substr(eq + 1), version))
            return false;
        // Sorted and unique, so that one set has exactly one text.
        if (!versions.empty() && !(versions.rbegin()->first < peer))
            return false;
        versions.emplace(peer, version);
        if (end == text.size())
            break;
        // Without the check below, "a=1;" would end the loop normally and be accepted as a second
        // text for "a=1".
        pos = end + 1;
        if (pos == text.size())
            return false; // trailing ';'
    }
    out._versions = std::move(versions);
    return true;
}

std::string DataSyncStatusSet::toString() const
{
    std::string text;
    for (const auto& [peer, version] : _versions)
    {
        if (!text.empty())
            text += ';';
        text += peer;
        text += '=';
        text += std::to_string(version);
    }
    return text;
}

std::int64_t DataSyncStatusSet::get(const std::string& peer) const
{
    auto it = _versions.find(peer);
    return it == _versions.end() ? 0 : it->second;
}

void DataSyncStatusSet::raise(const std::string& peer, std::int64_t version)
{
    // Must come before the lookup, which inserts missing peers: a zero entry would break equality
    // and produce text that parse refuses.
    if (version <= 0)
        return;
    auto& held = _versions[peer];
    held = std::max(held, version);
}

// One number stands for all earlier changes of that peer: with a=7 held, (a, 5) is covered and (a,
// 8) is not.
bool DataSyncStatusSet::covers(const std::string& peer, std::int64_t version) const
{
    return version <= get(peer);
}

// Merging a=3;c=1 into a=5;b=2 gives a=5;b=2;c=1, and repeating it changes nothing.
void DataSyncStatusSet::merge(const DataSyncStatusSet& other)
{
    for (const auto& [peer, version] : other._versions)
        raise(peer, version);
}

bool DataSyncStatusSet::empty() const
{
    return _versions.empty();
}

const std::map<std::string, std::int64_t>& DataSyncStatusSet::entries() const
{
    return _versions;
}

bool DataSyncStatusSet::operator==(const DataSyncStatusSet& other) const
{
    return _versions == other._versions;
}

} // namespace Nobrel::DataSync

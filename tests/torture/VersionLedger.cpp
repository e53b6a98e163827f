/*
 * Records each non-empty content of a seed twice, as a Version in memory and as a file in the
 * store folder, both keyed by contentHash. supersede() and markLost() only set flags on a record,
 * and mustSurvive() returns what neither has touched. explainUnknown() ties a damaged content to
 * an operation through the header text inside it, then compares it with the stored bytes of that
 * operation. The header builders and that parser therefore have to agree on the wording.
 */
#include "tests/torture/VersionLedger.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace Nobrel::Torture {

Hash contentHash(std::string_view content)
{
    // The length joins the hash so that a cut-off copy never shares one by luck.
    return std::hash<std::string_view>()(content) ^ (static_cast<Hash>(content.size()) * 0x9E3779B97F4A7C15ULL);
}

std::string hashText(Hash hash)
{
    // Sixteen hex digits and the terminating zero. Padding keeps the names in the store equally
    // long, so hash 255 becomes 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

VersionLedger::VersionLedger(std::uint64_t seed, const std::string& storeFolder) : _seed(seed), _store(storeFolder)
{
    std::filesystem::create_directories(_store);
}

std::string VersionLedger::header(int client, int op) const
{
    return "torture seed " + std::to_string(_seed) + " client " + std::to_string(client) + " op " +
           std::to_string(op) + "\n";
}

// The leading newline starts a line of its own even if the old content did not end with one. The
// "seed N client C op M" part matches header(), so explainUnknown() finds the latest append as
// well as the first write.
std::string VersionLedger::appendHeader(int client, int op) const
{
    return "\n+append seed " + std::to_string(_seed) + " client " + std::to_string(client) + " op " +
           std::to_string(op) + "\n";
}

void VersionLedger::add(const std::string& content, int client, int op, const std::string& path,
                        const std::string& what)
{
    if (content.empty())
        return;
    Version v;
    v.hash = contentHash(content);
    v.client = client;
    v.op = op;
    v.path = path;
    v.size = content.size();
    v.what = what;
    v.seenOn.insert(client);
    // Adding the same content again replaces the whole record: its flags are cleared and seenOn
    // holds just the new client, so the content has to survive again.
    _versions[v.hash] = v;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before explainUnknown() reads them back.
    std::ofstream(_store + "/" + hashText(v.hash), std::ios::binary) << content;
}

// The first call fixes supersededOp, while later ones only extend seenOn: op 40 on client 0 and
// then op 55 on client 1 leave supersededOp at 40 and both clients in the set. An untracked hash
// is ignored.
void VersionLedger::supersede(Hash hash, int op, int client)
{
    auto it = _versions.find(hash);
    if (it == _versions.end())
        return;
    it->second.seenOn.insert(client);
    if (!it->second.superseded)
    {
        it->second.superseded = true;
        it->second.supersededOp = op;
    }
}

void VersionLedger::markLost(Hash hash)
{
    auto it = _versions.find(hash);
    if (it != _versions.end())
        it->second.lost = true;
}

bool VersionLedger::known(std::string_view content) const
{
    return content.empty() || _versions.count(contentHash(content)) != 0;
}

// The pointer leads into the map. Adding other versions leaves it valid, but adding the same
// content overwrites what it points to.
const Version* VersionLedger::find(Hash hash) const
{
    auto it = _versions.find(hash);
    return it == _versions.end() ? nullptr : &it->second;
}

std::vector<const Version*> VersionLedger::mustSurvive() const
{
    std::vector<const Version*> out;
    for (const auto& [hash, v] : _versions)
    {
        if (!v.superseded && !v.lost)
            out.push_back(&v);
    }
    return out;
}

std::string VersionLedger::describe(const Version& v) const
{
    return "v" + std::to_string(v.op) + " (" + v.what + " on c" + std::to_string(v.client) + " at " + v.path + ", " +
           std::to_string(v.size) + " bytes, " + hashText(v.hash) + ")";
}

std::string VersionLedger::explainUnknown(const std::string& content) const
{
    // The last header in the content names the write that was under way.
    const std::string marker = "seed " + std::to_string(_seed) + " client ";
    int op = -1;
    for (std::size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + 1))
    {
        const std::size_t opAt = content.find(" op ", at + marker.size());
        // Leaves room for a client number of up to four characters. A header cut off before its "
        // op " would otherwise borrow the operation number of a later header.
        if (opAt == std::string::npos || opAt > at + marker.size() + 4)
            continue;
        op = std::atoi(content.c_str() + opAt + 4);
    }
    if (op < 0)
        return "carries no header of this seed (" + std::to_string(content.size()) + " bytes)";
    std::string text;
    for (const auto& [hash, v] : _versions)
    {
        if (v.op != op)
            continue;
        std::ifstream in(_store + "/" + hashText(hash), std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Length of the common start, which picks the wording. With a 100-byte original, 60
        // matching bytes are a cut-off copy, 130 bytes that begin with all 100 are the version
        // plus 30 more, and anything else is a mix.
        std::size_t same = 0;
        while (same < original.size() && same < content.size() && original[same] == content[same])
            ++same;
        text += text.empty() ? "" : "; ";
        if (same == content.size())
            text += "the first " + std::to_string(content.size()) + " bytes of " + describe(v);
        else if (same == original.size())
            text += describe(v) + " followed by " + std::to_string(content.size() - original.size()) + " more bytes";
        else
            text += std::to_string(content.size()) + " bytes that follow " + describe(v) + " for " +
                    std::to_string(same) + " bytes, then differ";
    }
    return text.empty() ? "carries the header of op " + std::to_string(op) + ", which wrote no tracked version"
                        : text;
}

} // namespace Nobrel::Torture

/*
 * Collects the file operations of a transaction, stores them as one VariantRow in a journal file,
 * and runs them inside a folder tree. Operations are added with remove, makeDir and move, saved by
 * write together with expectedStatus, and carried out by apply in the order they were added. read
 * rebuilds the same list from the file, so apply works alike on a list just recorded and on one
 * loaded later. Paths are split again in apply, which puts both kinds of list through the same
 * check.
 */
#include "server/CommitJournal.h"

#include "local/FSSyncRecord.h"
#include "server/PathGuard.h"
#include "support/VariantRow.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

// Opens the file afresh because the stream that wrote it offers no descriptor; fsync flushes the
// file's data whichever descriptor it is called on.
bool syncFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

CommitJournal::CommitJournal() = default;
CommitJournal::~CommitJournal() = default;

void CommitJournal::remove(const std::string& to)
{
    _operations.push_back(Operation{Kind::Remove, "", to, 0});
}

void CommitJournal::makeDir(const std::string& to)
{
    _operations.push_back(Operation{Kind::MakeDir, "", to, 0});
}

void CommitJournal::move(const std::string& from, const std::string& to, std::int64_t modified)
{
    _operations.push_back(Operation{Kind::Move, from, to, modified});
}

const std::vector<CommitJournal::Operation>& CommitJournal::operations() const
{
    return _operations;
}

// Stores two common fields and four numbered ones per operation, so two operations give 2 + 2 * 4
// = 10 fields. A failure before the rename leaves a journal already at path untouched.
bool CommitJournal::write(const std::string& path) const
{
    Data::VariantRow row;
    row["STATUS"] = Data::VariantField(expectedStatus);
    row["COUNT"] = Data::VariantField(static_cast<std::int64_t>(_operations.size()));
    for (std::size_t i = 0; i < _operations.size(); ++i)
    {
        const auto& op = _operations[i];
        std::string n = std::to_string(i);
        row["KIND" + n] = Data::VariantField(static_cast<std::int32_t>(op.kind));
        row["FROM" + n] = Data::VariantField(op.from);
        row["TO" + n] = Data::VariantField(op.to);
        row["TIME" + n] = Data::VariantField(op.modified);
    }
    Data::RawData bytes(row.getSize());
    if (!row.write(bytes))
        return false;
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.getRawData()), static_cast<std::streamsize>(bytes.getTotalBytes()));
        // This also catches a failed open or write, because the stream's error state stays set.
        // The block then closes the file before it is synced by name.
        if (!out.flush())
            return false;
    }
    // The journal must be on disk before the database says the transaction happened.
    if (!syncFile(temp))
        return false;
    std::error_code ec;
    fs::rename(temp, path, ec);
    return !ec;
}

bool CommitJournal::read(const std::string& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > Data::VariantRow::MAX_BYTES)
        return false;
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return false;
    Data::VariantRow row;
    if (!row.read(bytes.data(), bytes.size()) || !row.hasField("STATUS") || !row.hasField("COUNT"))
        return false;
    std::vector<Operation> ops;
    std::int64_t count = row["COUNT"].getInt64();
    // Each operation needs fields of its own, so a count above the number of fields cannot be
    // right and is refused before the loop.
    if (count < 0 || static_cast<std::size_t>(count) > row.getNumFields())
        return false;
    for (std::int64_t i = 0; i < count; ++i)
    {
        std::string n = std::to_string(i);
        if (!row.hasField("KIND" + n) || !row.hasField("FROM" + n) || !row.hasField("TO" + n) ||
            !row.hasField("TIME" + n))
            return false;
        int kind = row["KIND" + n].getInt();
        if (kind < 0 || kind > static_cast<int>(Kind::Move))
            return false;
        ops.push_back(Operation{static_cast<Kind>(kind), row["FROM" + n].getString(), row["TO" + n].getString(),
                                row["TIME" + n].getInt64()});
    }
    // Nothing in this object changes until the whole journal has parsed, so a false return leaves
    // the earlier status and operations in place.
    expectedStatus = row["STATUS"].getString();
    _operations.swap(ops);
    return true;
}

bool CommitJournal::apply(const NoFollowTree& tree) const
{
    bool allOk = true;
    for (const auto& op : _operations)
    {
        NoFollowTree::Parts to;
        NoFollowTree::Parts from;
        if (!PathGuard::split(op.to, to) || (op.kind == Kind::Move && !PathGuard::split(op.from, from)))
        {
            logger().error("Commit journal: refusing an operation outside the account: " + op.to);
            allOk = false;
            continue;
        }
        bool ok = true;
        switch (op.kind)
        {
        case Kind::Remove:
            ok = tree.removeAll(to);
            break;
        case Kind::MakeDir:
            ok = tree.makeFolders(to);
            break;
        case Kind::Move:
        {
            // The source is looked at before anything at the destination is touched: on a replay
            // the moved file already stands at "to" and must not be removed.
            NoFollowTree::Kind source = tree.kind(from);
            if (source == NoFollowTree::Kind::Missing)
                break; // moved by an earlier run
            ok = source == NoFollowTree::Kind::File &&
                 tree.makeFolders(NoFollowTree::Parts(to.begin(), to.end() - 1));
            if (ok && tree.kind(to) != NoFollowTree::Kind::File)
                ok = tree.removeAll(to);
            // rename replaces the old file in one step: a reader sees the old
            // content or the new one, never a mix.
            ok = ok && tree.rename(from, to);
            // The move counts as done even when the time cannot be set.
            if (ok && op.modified != 0)
                tree.setModifiedTime(to, Sync::toUnixMicros(op.modified));
            break;
        }
        }
        if (!ok)
        {
            logger().error("Commit journal: operation failed on " + op.to + ": " + NoFollowTree::errorText());
            allOk = false;
        }
    }
    return allOk;
}

} // namespace Nobrel::Server

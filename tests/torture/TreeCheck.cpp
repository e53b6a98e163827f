/*
 * Judges the state left at the end of a run from snapshots of the folder trees, the ledger of
 * written versions and the server's database. checkFinalState() compares the clients with the
 * server, then indexes file contents by hash to find partial and lost versions, and last matches
 * the server's records with its tree. Findings are collected as Problem entries, so one failed
 * check does not hide the others. setAsideItems() and integrityCheck() each open a database on
 * their own and do not depend on the snapshots.
 */
#include "tests/torture/TreeCheck.h"

#include "tests/torture/FolderOps.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/stat.h>

namespace Nobrel::Torture {

namespace fs = std::filesystem;

namespace {

std::string nameOf(const std::string& rel)
{
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

/// The client's own files at the top of its folder.
bool isClientFile(const std::string& rel)
{
    // The whole relative path is compared, so "desktop.ini" is skipped only at the top;
    // "docs/desktop.ini" is treated as a user's file.
    return rel == ".nobrelsync" || rel == "desktop.ini" || rel == "sync.ico";
}

std::string show(const TreeEntry& e)
{
    if (e.folder)
        return "folder";
    return std::to_string(e.size) + " bytes " + hashText(e.hash);
}

std::string showVersion(const VersionLedger& ledger, const TreeEntry& e)
{
    if (e.folder)
        return "folder";
    if (e.size == 0)
        return "empty file";
    const Version* v = ledger.find(e.hash);
    return v ? ledger.describe(*v) : show(e) + " (no version)";
}

/// The tree a client must share with the server: without its own files,
/// conflict copies (never sent) and unfinished installs (checked apart).
Snapshot shared(const Snapshot& tree)
{
    Snapshot out;
    for (const auto& [rel, entry] : tree)
    {
        const std::string name = nameOf(rel);
        if (isClientFile(rel) || isConflictCopyName(name) || isInstallTemporaryName(name))
            continue;
        out.emplace(rel, entry);
    }
    return out;
}

/// The conflict copies beside rel, by the client's own rule: a name in the
/// same folder containing the file's name without its extension followed by
/// "(Conflict_".
std::vector<const TreeEntry*> conflictCopies(const Snapshot& tree, const std::string& rel)
{
    // For "docs/a.txt" parent is "docs/" and needle is "a(Conflict_". A leading dot starts no
    // extension, so ".profile" gives ".profile(Conflict_". At the top level parent is empty.
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
    const std::string name = nameOf(rel);
    const std::size_t dot = name.rfind('.');
    const std::string needle = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + "(Conflict_";
    std::vector<const TreeEntry*> out;
    // The snapshot is sorted by path, so the entries below parent lie together and the walk can
    // stop at the first one without that prefix. It also meets deeper folders, which the test for
    // a slash drops.
    for (auto it = tree.lower_bound(parent); it != tree.end() && it->first.compare(0, parent.size(), parent) == 0;
         ++it)
    {
        const std::string other = it->first.substr(parent.size());
        if (other.find('/') == std::string::npos && other.find(needle) != std::string::npos && !it->second.folder)
            out.push_back(&it->second);
    }
    return out;
}

bool besideConflictCopy(const Snapshot& tree, const std::string& rel)
{
    return !conflictCopies(tree, rel).empty();
}

bool conflictCopyHolds(const Snapshot& tree, const std::string& rel, Hash hash)
{
    for (const TreeEntry* e : conflictCopies(tree, rel))
    {
        if (e->hash == hash)
            return true;
    }
    return false;
}

void compareTrees(int index, const Snapshot& client, const Snapshot& server, const VersionLedger& ledger,
                  std::vector<Problem>& problems)
{
    const std::string who = "c" + std::to_string(index);
    // shared() removes the conflict copies, so the lookups for them below must use client, not
    // mine.
    const Snapshot mine = shared(client);
    std::set<std::string> paths;
    for (const auto& [rel, e] : mine)
        paths.insert(rel);
    // The server's tree is taken unfiltered: a conflict copy or an install temporary found there
    // is reported as lacking on the client.
    for (const auto& [rel, e] : server)
        paths.insert(rel);
    for (const std::string& rel : paths)
    {
        const auto c = mine.find(rel);
        // A path comes from at least one of the trees, so when one iterator is at its end the
        // other is valid. The branches run from coarse to fine and at most one problem is reported
        // per path: missing, wrong kind, held back beside a conflict copy, content, then time. A
        // held-back file is therefore not checked for its time. Times may differ by exactly one
        // second; 2.5 s apart is reported as 2500 ms.
        const auto s = server.find(rel);
        if (c == mine.end())
            problems.push_back({who + " lacks " + rel + " (server: " + showVersion(ledger, s->second) + ")", {rel}});
        else if (s == server.end())
        {
            // Held back beside its conflict copy (see below), it may be missing
            // on the server.
            if (c->second.folder || !besideConflictCopy(client, rel))
                problems.push_back({who + " has " + rel + " that the server lacks (" +
                                        showVersion(ledger, c->second) + ")",
                                    {rel}});
        }
        else if (c->second.folder != s->second.folder)
            problems.push_back({who + ": " + rel + " is a " + (c->second.folder ? "folder" : "file") +
                                    ", on the server a " + (s->second.folder ? "folder" : "file"),
                                {rel}});
        else if (!c->second.folder && besideConflictCopy(client, rel))
        {
            // The client keeps a file beside its conflict copy as it is and does
            // not send it until the user settles the conflict; the server's
            // version must then be that copy, or one this client already had.
            // (An empty file is no version the ledger keeps: every one is alike.)
            const Version* serverVersion = ledger.find(s->second.hash);
            // Say the client holds A and its conflict copy holds B. A server version B passes, and
            // so does C if the ledger has seen C on this client; a C it never saw there is
            // reported.
            if (c->second.hash != s->second.hash && !conflictCopyHolds(client, rel, s->second.hash) &&
                !(serverVersion && serverVersion->seenOn.count(index)) && s->second.size != 0)
                problems.push_back({who + ": " + rel + " holds " + showVersion(ledger, c->second) +
                                        " beside conflict copies, none of which is the server's " +
                                        showVersion(ledger, s->second),
                                    {rel}});
        }
        else if (!c->second.folder &&
                 (c->second.hash != s->second.hash || c->second.size != s->second.size))
            problems.push_back({who + ": " + rel + " holds " + showVersion(ledger, c->second) + ", the server " +
                                    showVersion(ledger, s->second),
                                {rel}});
        else if (!c->second.folder && std::llabs(c->second.modifiedNs - s->second.modifiedNs) > 1000000000LL)
            problems.push_back({who + ": " + rel + " modified " +
                                    std::to_string((c->second.modifiedNs - s->second.modifiedNs) / 1000000) +
                                    " ms away from the server's copy (more than 1 s)",
                                {rel}});
    }
}

/// Live records of the server's database: path -> (type, size).
bool serverRecords(const std::string& database, std::map<std::string, std::pair<int, std::int64_t>>& records,
                   std::string& error)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    {
        error = "cannot open " + database + ": " + (db ? sqlite3_errmsg(db) : "no memory");
        // SQLite can hand out a handle even when opening fails, and it must be closed; closing a
        // null handle does nothing. The message is copied first because it belongs to the handle.
        sqlite3_close(db);
        return false;
    }
    // Another connection may hold a lock for a moment; SQLite then retries for up to 10 s before
    // it reports the database as busy.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT FULLPATH, TYPE, SIZE FROM OBJECT WHERE ISDELETED = 0", -1, &st, nullptr) !=
        SQLITE_OK)
    {
        error = std::string("cannot read the records: ") + sqlite3_errmsg(db);
        sqlite3_close(db);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    {
        const unsigned char* text = sqlite3_column_text(st, 0);
        std::string path = text ? reinterpret_cast<const char*>(text) : "";
        // Snapshot paths use forward slashes, so a stored "docs\a.txt" must become "docs/a.txt"
        // for the lookups in checkFinalState() to match.
        std::replace(path.begin(), path.end(), '\\', '/');
        records[path] = {sqlite3_column_int(st, 1), sqlite3_column_int64(st, 2)};
    }
    // The loop ends on any result but a row, and only SQLITE_DONE means that all rows were read.
    // After any other result records may be partly filled and the caller must not use it. The
    // error text is taken before the statement and handle are released.
    if (rc != SQLITE_DONE)
        error = std::string("reading the records failed: ") + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rc == SQLITE_DONE;
}

} // namespace

Snapshot snapshot(const std::string& root)
{
    Snapshot out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    {
        std::error_code typeError;
        // symlink_status() looks at the link itself, so a symbolic link is neither a folder nor a
        // regular file here and is left out with sockets and other special files.
        const fs::file_type type = it->symlink_status(typeError).type();
        const std::string rel = fs::relative(it->path(), root, typeError).generic_string();
        TreeEntry e;
        if (type == fs::file_type::directory)
            e.folder = true;
        else if (type == fs::file_type::regular)
        {
            std::ifstream in(it->path(), std::ios::binary);
            // Hash and size both come from this one read, so they describe the same bytes even if
            // the file changes afterwards.
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            e.hash = contentHash(content);
            e.size = content.size();
            struct stat st;
            // Seconds are widened to 64 bits before the multiplication: 5 s and 20 ns become
            // 5000000020. If lstat() fails, modifiedNs keeps its initial value.
            if (::lstat(it->path().c_str(), &st) == 0)
                e.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        else
            continue;
        out.emplace(rel, e);
    }
    return out;
}

std::vector<Problem> checkFinalState(const FinalState& state, const VersionLedger& ledger)
{
    std::vector<Problem> problems;

    // One tree for all.
    for (std::size_t c = 0; c < state.clients.size(); ++c)
        compareTrees(static_cast<int>(c), state.clients[c], state.server, ledger, problems);

    // Where every content is now, and that each is a whole version.
    std::map<Hash, std::vector<std::string>> where;
    // Records where each content hash is found and reports contents that are not whole versions.
    // clientFolder is true only for the sync folders, since the client's own files and unfinished
    // installs get special treatment only there.
    auto index = [&](const std::string& place, const std::string& root, const Snapshot& tree, bool clientFolder) {
        for (const auto& [rel, e] : tree)
        {
            if (e.folder || (clientFolder && isClientFile(rel)))
                continue;
            // An unfinished install is a problem in itself. Skipping the rest keeps it out of
            // where, so it cannot count as the surviving place of a version.
            if (clientFolder && isInstallTemporaryName(nameOf(rel)))
            {
                problems.push_back({place + ": unfinished install file left behind: " + rel + " (" +
                                        std::to_string(e.size) + " bytes)",
                                    {}});
                continue;
            }
            where[e.hash].push_back(place + ":" + rel);
            // A half-written or mixed file has a hash the ledger does not know. Its content is
            // read again because the snapshot keeps only hash and size, while explainUnknown()
            // needs the bytes.
            if (e.size > 0 && !ledger.find(e.hash))
            {
                std::ifstream in(root + "/" + rel, std::ios::binary);
                const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                problems.push_back({place + ": " + rel + " is not a whole version: " + ledger.explainUnknown(content),
                                    {rel}});
            }
        }
    };
    for (std::size_t c = 0; c < state.clients.size(); ++c)
    {
        // clientRoots, trashRoots and trashes are indexed in step with clients, so all four must
        // have an entry for each client, in the same order.
        index("c" + std::to_string(c), state.clientRoots[c], state.clients[c], true);
        index("c" + std::to_string(c) + "-trash", state.trashRoots[c], state.trashes[c], false);
    }
    index("server", state.serverRoot, state.server, false);

    // This must follow the indexing of all places, or a version held only in a later one would be
    // called lost. The match is by content, so a version that survives under another name or in a
    // trash counts as kept.
    for (const Version* v : ledger.mustSurvive())
    {
        if (where.count(v->hash) == 0)
            problems.push_back({"lost: " + ledger.describe(*v) +
                                    " is nowhere (no client folder, conflict copy, trash or server file holds it)",
                                {v->path}});
    }

    // The server's records and its tree.
    std::map<std::string, std::pair<int, std::int64_t>> records;
    std::string error;
    // An unreadable database gives one problem and skips the comparison; with empty or partial
    // records, files in the tree would be reported as having none.
    if (!serverRecords(state.serverDatabase, records, error))
        problems.push_back({"server database: " + error, {}});
    else
    {
        for (const auto& [rel, e] : state.server)
        {
            // Type 0 stands for a folder, and other types must be files of the recorded size. A
            // 10-byte file recorded with size 7 is reported; a folder's recorded size is not
            // compared.
            const auto r = records.find(rel);
            if (r == records.end())
                problems.push_back({"server: " + rel + " is in the tree but has no live record", {rel}});
            else if ((r->second.first == 0) != e.folder ||
                     (!e.folder && r->second.second != static_cast<std::int64_t>(e.size)))
                problems.push_back({"server: " + rel + " is recorded as type " + std::to_string(r->second.first) +
                                        " size " + std::to_string(r->second.second) + " but holds " + show(e),
                                    {rel}});
        }
        // The opposite direction: a live record whose file or folder is gone cannot be found by
        // walking the tree.
        for (const auto& [rel, r] : records)
        {
            if (state.server.count(rel) == 0)
                problems.push_back({"server: live record " + rel + " (type " + std::to_string(r.first) + ", " +
                                        std::to_string(r.second) + " bytes) has nothing in the tree",
                                    {rel}});
        }
    }
    return problems;
}

// Returns the rows of the client's PROBLEMS table in path order. A database that cannot be opened
// or has no such table gives an empty list, not an error.
std::vector<SetAsideItem> setAsideItems(const std::string& database)
{
    std::vector<SetAsideItem> items;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    {
        sqlite3_close(db);
        return items;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT KIND, FULLPATH, REASON, ATTEMPTS FROM PROBLEMS ORDER BY FULLPATH", -1, &st,
                           nullptr) == SQLITE_OK)
    {
        while (sqlite3_step(st) == SQLITE_ROW)
        {
            auto text = [&](int column) {
                const unsigned char* t = sqlite3_column_text(st, column);
                return std::string(t ? reinterpret_cast<const char*>(t) : "");
            };
            // The path is normalised so that it can be compared with snapshot paths, while the
            // text keeps the stored separators. KIND 1 with "docs\a.txt" and reason "busy" gives
            // the path "docs/a.txt" and the text "send docs\a.txt: busy".
            std::string path = text(1);
            std::replace(path.begin(), path.end(), '\\', '/');
            items.push_back({path,
                             (sqlite3_column_int(st, 0) == 1 ? "send " : "kind " + text(0) + " ") + text(1) + ": " +
                                 text(2),
                             sqlite3_column_int(st, 3)});
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return items;
}

// Returns SQLite's own verdict, which is "ok" for a sound database; other text describes damage or
// why the check could not run.
std::string integrityCheck(const std::string& database)
{
    sqlite3* db = nullptr;
    // Write access lets SQLite roll back a journal left by a killed process, which a read-only
    // connection cannot do.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    {
        std::string error = "cannot open: " + std::string(db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return error;
    }
    sqlite3_busy_timeout(db, 10000);
    std::string result;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
        result = sqlite3_errmsg(db);
    else
    {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        {
            const unsigned char* text = sqlite3_column_text(st, 0);
            // Damage can come as several rows, which are joined with "; " into one line.
            result += result.empty() ? "" : "; ";
            result += text ? reinterpret_cast<const char*>(text) : "";
        }
        // An error that breaks off the check is added after the rows already read, so a partial
        // result does not pass for a complete one.
        if (rc != SQLITE_DONE)
            result += std::string(result.empty() ? "" : "; ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

} // namespace Nobrel::Torture

/*
 * Picks one weighted random user action for a client, carries it out in the real sync folder, and
 * tells the ledger which content came into being and which was given up. perform() hands a
 * snapshot of the folder to one operation; the clients keep changing the same files, so that
 * operation may find its file gone and return false. New content comes from makeContent() and
 * enters the ledger once its write has succeeded, while content taken from a replaced or deleted
 * file goes through replaced(). Op numbers, shared by all clients, tie names, content headers and
 * log lines together.
 */
#include "tests/torture/FolderOps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Torture {

namespace fs = std::filesystem;

namespace {

// A soft limit: from 35 files on, the weight of a create falls from 18 to 1 rather than to zero,
// so the count can still creep past it.
constexpr std::size_t MAX_FILES = 35;
constexpr std::size_t MAX_FOLDERS = 6;
// A folder delete takes at most this many files: far below the client's
// mass-deletion guard, and a tree that stays small.
constexpr std::size_t SMALL_FOLDER = 8;

const char* const EXTENSIONS[] = {".dat", ".txt", ".bin", ".md", ""};

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& items)
{
    return items[rng() % items.size()];
}

std::string parentOf(const std::string& rel)
{
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string nameOf(const std::string& rel)
{
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string join(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

std::string extensionOf(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Counts path levels: "" is 0, "d1" is 1 and "d1/d2" is 2.
int depth(const std::string& rel)
{
    return rel.empty() ? 0 : 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

// Reads from offset zero whatever the descriptor's own position, until a read returns no bytes.
// When it returns false, content may hold the first part of the file.
bool readFd(int fd, std::string& content)
{
    content.clear();
    char buffer[65536];
    off_t at = 0;
    for (;;)
    {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        content.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// pwrite may take fewer bytes than it was offered, so the loop carries on from done until
// everything is written. Empty data succeeds without a call.
bool writeAt(int fd, const std::string& data, off_t at)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// O_EXCL makes this fail when the name is already taken, so it cannot wipe out content that did
// not go through replaced().
bool writeNew(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = writeAt(fd, content, 0);
    ::close(fd);
    return ok;
}

bool readPath(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = readFd(fd, content);
    ::close(fd);
    return ok;
}

// An inode number is unique just within its device, so both have to match.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool isConflictCopyName(const std::string& name)
{
    return name.find("(Conflict_") != std::string::npos;
}

// rfind with position 0 is a test for the prefix, and the size check keeps size() - 4 from
// wrapping round. ".~nobrel-7.tmp" matches; ".~nobrel-7" does not.
bool isInstallTemporaryName(const std::string& name)
{
    return name.rfind(".~nobrel-", 0) == 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// Wider than isConflictCopyName(): "Conflict_" counts here without the bracket before it. ".tmp"
// counts anywhere in the name, so "a.tmp.dat" is unsent too. The test for an empty name must stay
// ahead of those that look at name[0].
bool isUnsentName(const std::string& name)
{
    return name == ".nobrelsync" || name == "desktop.ini" || name == "sync.ico" ||
           name.find("Conflict_") != std::string::npos || name.empty() || name[0] == '.' || name[0] == '~' ||
           name.find(".tmp") != std::string::npos;
}

UserTree listUserTree(const std::string& root)
{
    UserTree tree;
    std::error_code ec;
    // The folder is live, so entries can vanish during the walk. The error_code overloads end the
    // walk at the first error instead of throwing, and what was collected so far is returned.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        const fs::file_type type = it->symlink_status(typeError).type();
        // Has to come before isUnsentName(), which also matches conflict copies and would drop
        // them from the tree.
        if (isConflictCopyName(name) && type == fs::file_type::regular)
        {
            tree.conflicts.push_back(fs::relative(it->path(), root, typeError).generic_string());
            continue;
        }
        if (isUnsentName(name))
        {
            // Otherwise the walk would go on into a hidden folder and list files there whose own
            // names look ordinary.
            if (type == fs::file_type::directory)
                it.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(it->path(), root, typeError).generic_string();
        if (type == fs::file_type::directory)
            tree.folders.push_back(rel);
        else if (type == fs::file_type::regular)
            tree.files.push_back(rel);
    }
    // Directory order is arbitrary. Sorting makes a pick depend on the tree and the random number
    // alone, and concurrent() needs sorted lists for its intersection.
    std::sort(tree.files.begin(), tree.files.end());
    std::sort(tree.folders.begin(), tree.folders.end());
    std::sort(tree.conflicts.begin(), tree.conflicts.end());
    return tree;
}

FolderOps::FolderOps(VersionLedger& ledger, EventLog& events, const std::vector<std::string>& syncFolders,
                     const std::string& graveyard)
    : _ledger(ledger), _events(events), _folders(syncFolders), _graveyard(graveyard)
{
    // Deletions move files here with rename, which does not work across file systems, so the
    // graveyard must be on the same one as the sync folders.
    fs::create_directories(_graveyard);
}

std::string FolderOps::abs(int client, const std::string& rel) const
{
    return rel.empty() ? _folders[client] : _folders[client] + "/" + rel;
}

void FolderOps::event(int client, int op, const std::string& text)
{
    _events.add("op " + std::to_string(op) + " c" + std::to_string(client) + " " + text);
}

// Of 100 draws, about 6 give an empty file, 49 one below 4 KiB, 38 one from 4 KiB to just under
// 204 KiB, and 7 one from 200 KiB to just under 4296 KiB.
std::size_t FolderOps::randomSize(std::mt19937_64& rng) const
{
    const unsigned p = rng() % 100;
    if (p < 6)
        return 0;
    if (p < 55)
        return rng() % 4096;
    if (p < 93)
        return 4096 + rng() % (200 * 1024);
    return 200 * 1024 + rng() % (4 * 1024 * 1024);
}

// The ledger's header for this client and op, followed by random bytes. Size 0 gives an empty
// string, which has no room for a header.
std::string FolderOps::makeContent(std::mt19937_64& rng, int client, int op, std::size_t size) const
{
    if (size == 0)
        return std::string();
    std::string content = _ledger.header(client, op);
    // Leaves room for at least eight random bytes after the header, so a small request grows: with
    // a 30-byte header, size 10 becomes 38. The result can therefore be longer than the caller
    // asked for.
    if (size < content.size() + 8)
        size = content.size() + 8;
    // Whole 8-byte words are appended, which can overshoot size by up to 7 bytes before resize()
    // cuts the end off; the extra 8 cover that without a reallocation.
    content.reserve(size + 8);
    while (content.size() < size)
    {
        const std::uint64_t r = rng();
        content.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    content.resize(size);
    return content;
}

// Call it with the content actually taken from the file, not with what the file was expected to
// hold. Content the ledger does not know becomes a problem and is not superseded; known content is
// marked as given up by this op.
void FolderOps::replaced(int client, int op, const std::string& rel, const std::string& content)
{
    if (!_ledger.known(content))
    {
        _problems.push_back("c" + std::to_string(client) + ": " + rel + " held content no write made, seen at op " +
                            std::to_string(op) + ": " + _ledger.explainUnknown(content));
        event(client, op, "UNKNOWN CONTENT in " + rel + ": " + _ledger.explainUnknown(content));
        return;
    }
    _ledger.supersede(contentHash(content), op, client);
}

bool FolderOps::perform(std::mt19937_64& rng, int client)
{
    // lastWrites() speaks of one perform() only, so the list starts empty each time.
    _written.clear();
    const UserTree tree = listUserTree(_folders[client]);
    const bool files = !tree.files.empty();
    const bool folders = !tree.folders.empty();
    enum Kind { Create, MakeFolder, Rewrite, SameSize, Append, Save, RenameFile, RenameFolder, Move, DeleteFile,
                DeleteFolder, Concurrent, Resolve, KINDS };
    unsigned weights[KINDS] = {};
    // A zero weight rules a kind out. That is also what keeps pick() from being called on an empty
    // list, where its modulo would divide by zero.
    weights[Create] = tree.files.size() < MAX_FILES ? 18 : 1;
    weights[MakeFolder] = tree.folders.size() < MAX_FOLDERS ? 3 : 0;
    weights[Rewrite] = files ? 10 : 0;
    weights[SameSize] = files ? 6 : 0;
    weights[Append] = files ? 6 : 0;
    weights[Save] = files ? 10 : 0;
    weights[RenameFile] = files ? 5 : 0;
    weights[RenameFolder] = folders ? 3 : 0;
    weights[Move] = files && folders ? 5 : 0;
    // Above 25 files a delete becomes twice as likely, which pulls the tree back before the create
    // limit is reached.
    weights[DeleteFile] = files ? (tree.files.size() > 25 ? 12 : 6) : 0;
    weights[DeleteFolder] = folders ? 2 : 0;
    weights[Concurrent] = 7;
    // The user settles a conflict by deleting the copy; until then the client
    // does not send the file beside it.
    weights[Resolve] = tree.conflicts.empty() ? 0 : 6;
    // Never zero, because Create weighs at least 1 and Concurrent always 7.
    unsigned total = 0;
    for (unsigned w : weights)
        total += w;
    unsigned r = static_cast<unsigned>(rng() % total);
    int kind = 0;
    // Walks the weights until r falls inside one. In an empty folder they are Create 18,
    // MakeFolder 3 and Concurrent 7, 28 in all: r = 20 leaves 2 after Create and stops at
    // MakeFolder, while r = 25 leaves 4 after both, passes the zero weights and stops at
    // Concurrent.
    while (r >= weights[kind])
        r -= weights[kind++];

    switch (kind)
    {
    case Create: return create(rng, client, tree);
    case MakeFolder: return makeFolder(rng, client, tree);
    case Rewrite: return editInPlace(rng, client, pick(rng, tree.files), Edit::Rewrite);
    case SameSize: return editInPlace(rng, client, pick(rng, tree.files), Edit::SameSize);
    case Append: return editInPlace(rng, client, pick(rng, tree.files), Edit::Append);
    case Save: return editorSave(rng, client, pick(rng, tree.files));
    case RenameFile: return renameFile(rng, client, pick(rng, tree.files));
    case RenameFolder: return renameFolder(rng, client, pick(rng, tree.folders));
    case Move: return moveFile(rng, client, tree);
    case DeleteFile: return deleteFile(client, pick(rng, tree.files));
    case DeleteFolder: return deleteFolder(client, pick(rng, tree.folders));
    case Resolve: return deleteFile(client, pick(rng, tree.conflicts), "delete conflict copy");
    default: return concurrent(rng, client);
    }
}

bool FolderOps::create(std::mt19937_64& rng, int client, const UserTree& tree)
{
    // The number is used up even if the operation fails, so a name built from it is not handed out
    // again by a later one.
    const int op = ++_nextOp;
    std::string parent;
    if (!tree.folders.empty() && rng() % 3 != 0)
        parent = pick(rng, tree.folders);
    // A new folder goes in at depth 2 at the deepest. If mkdir fails, the file is simply created
    // in the parent chosen before.
    if (tree.folders.size() < MAX_FOLDERS && depth(parent) < 2 && rng() % 6 == 0)
    {
        const std::string folder = join(parent, "d" + std::to_string(op));
        if (::mkdir(abs(client, folder).c_str(), 0755) == 0)
            parent = folder;
    }
    const std::string rel = join(parent, "f" + std::to_string(op) + EXTENSIONS[rng() % 5]);
    const std::string content = makeContent(rng, client, op, randomSize(rng));
    // Noted before the write, so a failed attempt is listed as well.
    _written.push_back(abs(client, rel));
    if (!writeNew(abs(client, rel), content))
        return false;
    _ledger.add(content, client, op, rel, "create");
    event(client, op, "create " + rel + " " + std::to_string(content.size()) + " bytes " +
                          hashText(contentHash(content)));
    return true;
}

bool FolderOps::makeFolder(std::mt19937_64& rng, int client, const UserTree& tree)
{
    const int op = ++_nextOp;
    // The empty string stands for the sync folder itself, so there is always a parent to pick.
    std::vector<std::string> parents{""};
    for (const std::string& f : tree.folders)
    {
        if (depth(f) < 2)
            parents.push_back(f);
    }
    const std::string rel = join(pick(rng, parents), "d" + std::to_string(op));
    if (::mkdir(abs(client, rel).c_str(), 0755) != 0)
        return false;
    event(client, op, "mkdir " + rel);
    return true;
}

// Reads and writes through one descriptor, so the old content and the write belong to the same
// inode even if the client puts another file at the path. The path is compared with that inode
// before the write and again after it.
bool FolderOps::editInPlace(std::mt19937_64& rng, int client, const std::string& rel, Edit kind)
{
    const int op = ++_nextOp;
    const std::string path = abs(client, rel);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat before;
    std::string old;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || !readFd(fd, old))
    {
        ::close(fd);
        return false;
    }
    std::string content;
    std::string chunk;
    const char* what = "edit";
    if (kind == Edit::Rewrite)
    {
        std::size_t size = randomSize(rng);
        if (size == old.size())
            ++size;
        content = makeContent(rng, client, op, size);
    }
    else if (kind == Edit::SameSize)
    {
        what = "same-size edit";
        // The client tells a change by size and a modification time more than
        // a second away; a same-size edit within that second is invisible to
        // any scan. Keep it short too, so that no scan reads it half written.
        const auto age = std::chrono::system_clock::now().time_since_epoch() -
                         std::chrono::seconds(before.st_mtim.tv_sec) - std::chrono::nanoseconds(before.st_mtim.tv_nsec);
        // makeContent() would return more than old.size() bytes for a file too short for the
        // header and eight random bytes, and the size would no longer be the same.
        if (old.size() < _ledger.header(client, op).size() + 8 || old.size() > 64 * 1024 ||
            age < std::chrono::milliseconds(2500))
        {
            ::close(fd);
            return false;
        }
        content = makeContent(rng, client, op, old.size());
    }
    else
    {
        what = "append";
        // The appended part carries a header of its own, followed by random words up to a random
        // length below 50 KiB, overshot by at most 7 bytes.
        chunk = _ledger.appendHeader(client, op);
        const std::size_t more = rng() % (50 * 1024);
        while (chunk.size() < _ledger.appendHeader(client, op).size() + more)
        {
            const std::uint64_t r = rng();
            chunk.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        // The ledger records whole files, so it gets the old content with the chunk behind it,
        // although only the chunk is written.
        content = old + chunk;
    }

    // The client may have put a download in place since the read: then this
    // write would go to a file that is no longer there.
    struct stat now;
    if (::stat(path.c_str(), &now) != 0 || !sameFile(now, before))
    {
        ::close(fd);
        event(client, op, std::string(what) + " " + rel + " skipped: the client replaced it under the editor");
        return false;
    }
    bool ok = true;
    _written.push_back(path);
    if (kind == Edit::Append)
        ok = writeAt(fd, chunk, static_cast<off_t>(old.size()));
    else
    {
        // Overwrites from the start without emptying the file first. When 5000 bytes become 3000,
        // the last 2000 old bytes would stay behind without the ftruncate.
        ok = writeAt(fd, content, 0);
        if (ok && content.size() < old.size())
            ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    }
    // Taken while the descriptor is still open: if the file has lost its last name, this is the
    // only way left to reach its link count.
    struct stat written;
    ::fstat(fd, &written);
    ::close(fd);
    if (!ok)
        return false;
    _ledger.add(content, client, op, rel, what);
    replaced(client, op, rel, old);
    std::string text = std::string(what) + " " + rel + " " + std::to_string(old.size()) + " -> " +
                       std::to_string(content.size()) + " bytes " + hashText(contentHash(content)) + " (was " +
                       hashText(contentHash(old)) + ")";
    // The check before the write leaves a gap, so look again. A link count of zero means the new
    // content went with the file; otherwise the file still exists under another name and its
    // content must still turn up.
    if (::stat(path.c_str(), &now) != 0 || !sameFile(now, before))
    {
        // Replaced by the client in the instant of the write: if the file is
        // linked nowhere the write went with it, which no one could keep.
        if (written.st_nlink == 0)
        {
            _ledger.markLost(contentHash(content));
            text += " [the client replaced the file during the write; that write is gone]";
        }
        else
            text += " [the client moved the file during the write]";
    }
    event(client, op, text);
    return true;
}

// Saves as many editors do: a complete new file beside the old one, then a swap. For "docs/a.dat"
// at op 7 the temporary is "docs/.a.dat.7.tmp". The exchange needs both names to exist, so if the
// client has just removed the file, the save fails instead of bringing it back.
bool FolderOps::editorSave(std::mt19937_64& rng, int client, const std::string& rel)
{
    const int op = ++_nextOp;
    const std::string path = abs(client, rel);
    // Hidden and ".tmp", like an editor's: the client never sends it.
    const std::string temporary =
        abs(client, join(parentOf(rel), "." + nameOf(rel) + "." + std::to_string(op) + ".tmp"));
    const std::string content = makeContent(rng, client, op, randomSize(rng));
    if (!writeNew(temporary, content))
        return false;
    // An exchange rather than a plain rename: what it replaced is then in hand,
    // whatever the client put there a moment before.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    // After the exchange the temporary name holds whatever was at the path, so this looks at the
    // entry that was replaced.
    struct stat st;
    if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        // A folder took the file's place meanwhile: put it back.
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        ::unlink(temporary.c_str());
        return false;
    }
    std::string old;
    // Must come before the unlink, which drops the last copy the driver has in hand.
    readPath(temporary, old);
    ::unlink(temporary.c_str());
    _ledger.add(content, client, op, rel, "editor save");
    replaced(client, op, rel, old);
    event(client, op, "editor save " + rel + " " + std::to_string(old.size()) + " -> " +
                          std::to_string(content.size()) + " bytes " + hashText(contentHash(content)) + " (was " +
                          hashText(contentHash(old)) + ")");
    return true;
}

// Keeps folder and extension: "docs/a.dat" at op 9 becomes "docs/r9.dat". RENAME_NOREPLACE refuses
// a taken name, so no content is lost unrecorded, and the ledger needs no call because the content
// stays the same.
bool FolderOps::renameFile(std::mt19937_64& rng, int client, const std::string& rel)
{
    const int op = ++_nextOp;
    const std::string to = join(parentOf(rel), "r" + std::to_string(op) + extensionOf(nameOf(rel)));
    if (::renameat2(AT_FDCWD, abs(client, rel).c_str(), AT_FDCWD, abs(client, to).c_str(), RENAME_NOREPLACE) != 0)
        return false;
    event(client, op, "rename " + rel + " -> " + to);
    return true;
}

// The new name stays under the same parent, so the folder's depth does not change.
bool FolderOps::renameFolder(std::mt19937_64& rng, int client, const std::string& rel)
{
    const int op = ++_nextOp;
    const std::string to = join(parentOf(rel), "d" + std::to_string(op));
    if (::renameat2(AT_FDCWD, abs(client, rel).c_str(), AT_FDCWD, abs(client, to).c_str(), RENAME_NOREPLACE) != 0)
        return false;
    event(client, op, "rename folder " + rel + " -> " + to);
    return true;
}

bool FolderOps::moveFile(std::mt19937_64& rng, int client, const UserTree& tree)
{
    const int op = ++_nextOp;
    const std::string& rel = pick(rng, tree.files);
    // Every folder except the one the file is already in, with "" for the top level. A file in
    // "d1" can go to the top or to "d2", but not to "d1" again.
    std::vector<std::string> targets;
    if (!parentOf(rel).empty())
        targets.push_back("");
    for (const std::string& f : tree.folders)
    {
        if (f != parentOf(rel))
            targets.push_back(f);
    }
    if (targets.empty())
        return false;
    const std::string to = join(pick(rng, targets), nameOf(rel));
    if (::renameat2(AT_FDCWD, abs(client, rel).c_str(), AT_FDCWD, abs(client, to).c_str(), RENAME_NOREPLACE) != 0)
        return false;
    event(client, op, "move " + rel + " -> " + to);
    return true;
}

bool FolderOps::deleteFile(int client, const std::string& rel, const char* what)
{
    const int op = ++_nextOp;
    // Moved out of the folder rather than unlinked: to the client it is the
    // same deletion, and what was deleted is then in hand.
    const std::string gone = _graveyard + "/" + std::to_string(op);
    if (::rename(abs(client, rel).c_str(), gone.c_str()) != 0)
        return false;
    // The type is checked after the move, on the entry that was really taken. If the client had
    // put something other than a regular file at the path, it goes back.
    struct stat st;
    if (::lstat(gone.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::rename(gone.c_str(), abs(client, rel).c_str());
        return false;
    }
    std::string old;
    readPath(gone, old);
    ::unlink(gone.c_str());
    replaced(client, op, rel, old);
    event(client, op, std::string(what) + " " + rel + " " + std::to_string(old.size()) + " bytes (was " +
                          hashText(contentHash(old)) + ")");
    return true;
}

bool FolderOps::deleteFolder(int client, const std::string& rel)
{
    const int op = ++_nextOp;
    // Counted before anything is touched: 8 files still pass, 9 make the operation give up.
    // Subfolders do not count.
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(abs(client, rel), ec), end; !ec && it != end; it.increment(ec))
        count += it->is_regular_file() ? 1 : 0;
    if (count > SMALL_FOLDER)
        return false;
    const std::string gone = _graveyard + "/" + std::to_string(op);
    if (::rename(abs(client, rel).c_str(), gone.c_str()) != 0)
        return false;
    std::string text = "delete folder " + rel + ":";
    std::vector<fs::path> taken;
    // Walks the moved folder rather than relying on the count above, so files the client added in
    // between are read and accounted for too.
    for (fs::recursive_directory_iterator it(gone, ec), end; !ec && it != end; it.increment(ec))
    {
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::regular)
            taken.push_back(it->path());
    }
    std::sort(taken.begin(), taken.end());
    for (const fs::path& file : taken)
    {
        const std::string name = file.filename().string();
        // Turns the graveyard path back into the one the user knew: "x/a.dat" inside the moved
        // folder "docs" is reported as "docs/x/a.dat".
        const std::string inner = join(rel, fs::relative(file, gone, ec).generic_string());
        // Only the client's unfinished installs may hold something no write made.
        if (isInstallTemporaryName(name))
            continue;
        std::string old;
        readPath(file.string(), old);
        replaced(client, op, inner, old);
        text += " " + inner + " (" + hashText(contentHash(old)) + ")";
    }
    // Only now, after every file's content has been read.
    fs::remove_all(gone, ec);
    event(client, op, text);
    return true;
}

bool FolderOps::concurrent(std::mt19937_64& rng, int client)
{
    const int clients = static_cast<int>(_folders.size());
    // Picks any client but this one: for client 1 of 3 the random part is 0 or 1, giving 2 or 0.
    // It needs at least two sync folders, since with one the modulo would be by zero.
    const int other = (client + 1 + static_cast<int>(rng() % static_cast<unsigned>(clients - 1))) % clients;
    const UserTree mine = listUserTree(_folders[client]);
    const UserTree theirs = listUserTree(_folders[other]);
    std::vector<std::string> both;
    // Files that both users see at this moment; either may be gone again by the time it is edited.
    std::set_intersection(mine.files.begin(), mine.files.end(), theirs.files.begin(), theirs.files.end(),
                          std::back_inserter(both));
    if (both.empty() || rng() % 5 == 0)
    {
        // The same new name made on both at once.
        const int op = ++_nextOp;
        const std::string rel = "f" + std::to_string(op) + ".dat";
        bool any = false;
        for (int c : {client, other})
        {
            // The second client gets an op number of its own, while the file name keeps the first
            // one. Both files then have the same path but different headers.
            const int writeOp = c == client ? op : ++_nextOp;
            const std::string content = makeContent(rng, c, writeOp, randomSize(rng));
            _written.push_back(abs(c, rel));
            if (!writeNew(abs(c, rel), content))
                continue;
            _ledger.add(content, c, writeOp, rel, "concurrent create");
            event(c, writeOp, "concurrent create " + rel + " " + std::to_string(content.size()) + " bytes " +
                                  hashText(contentHash(content)));
            any = true;
        }
        return any;
    }
    const std::string& rel = pick(rng, both);
    _events.add("concurrent edit of " + rel + " on c" + std::to_string(client) + " and c" + std::to_string(other));
    bool any = false;
    // The edits run one after the other, not in parallel; they conflict if the clients have not
    // synced in between. The call stands before "|| any" so that it runs even when the first edit
    // succeeded.
    for (int c : {client, other})
    {
        if (rng() % 2 == 0)
            any = editInPlace(rng, c, rel, Edit::Rewrite) || any;
        else
            any = editorSave(rng, c, rel) || any;
    }
    return any;
}

} // namespace Nobrel::Torture

/*
 * Decides whether the folder at the sync root is the one the database knows, by comparing the id
 * in a small file there with the id in the configuration. check looks at the root, then at the
 * mark, then at the id, and the first that fails gives the state, which statusText and problemText
 * put into words. Forms without a file system pass the platform's to the form that does the work.
 * The mark and the stored id are written by separate calls, write and storeId; once an id is
 * stored, only a mark with that same id is Ready.
 */
#include "local/SyncFolderMark.h"

#include "local/FSSyncDB.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"

#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <sstream>

namespace Nobrel::Sync {

const char* const SyncFolderMark::FILE_NAME = ".nobrelsync";
const char* const SyncFolderMark::CONFIG_KEY = "FSSYNC";
const char* const SyncFolderMark::CONFIG_NAME = "FOLDERID";

namespace {

const char* const kHeader = "NobrelSync folder mark: this folder is synced with a Nobrel server.";
const char* const kIdPrefix = "id=";

std::string markPath(Platform::FileSystem& fileSystem, const std::string& root)
{
    return fileSystem.join(root, SyncFolderMark::FILE_NAME);
}

Platform::FileSystem& platformFiles()
{
    return Platform::Platform::instance().fileSystem();
}

} // namespace

SyncFolderMark::State SyncFolderMark::check(const std::string& root, const std::string& expectedId)
{
    return check(platformFiles(), root, expectedId);
}

SyncFolderMark::State SyncFolderMark::check(Platform::FileSystem& fileSystem, const std::string& root,
                                            const std::string& expectedId)
{
    Platform::EntryInfo info;
    // The root may itself be a link to the folder (a folder on another disk).
    if (!fileSystem.entryInfo(root, info) || info.kind == Platform::EntryKind::Missing)
        return State::Missing;
    // entryInfo reports the link itself, so what it leads to is asked for separately. A link whose
    // target cannot be looked up counts as Missing, like an absent folder; one that leads to a
    // file is NotFolder.
    if (info.kind == Platform::EntryKind::Link)
    {
        Platform::EntryInfo target;
        if (!fileSystem.targetInfo(root, target))
            return State::Missing;
        if (target.kind != Platform::EntryKind::Folder)
            return State::NotFolder;
    }
    else if (info.kind != Platform::EntryKind::Folder)
    {
        return State::NotFolder;
    }
    Platform::EntryInfo mark;
    // Only a plain file counts as the mark: a link or a folder of that name leaves the root
    // Unmarked.
    if (!fileSystem.entryInfo(markPath(fileSystem, root), mark) || mark.kind != Platform::EntryKind::File)
        return State::Unmarked;
    const std::string id = readId(fileSystem, root);
    // Has to come before the comparison: with an empty expectedId, a mark without a usable id
    // would otherwise pass as Ready.
    if (id.empty())
        return State::Unmarked;
    if (!expectedId.empty() && id != expectedId)
        return State::Foreign;
    return State::Ready;
}

// Until storeId has been called the stored id is empty, so a mark with any usable id is accepted.
SyncFolderMark::State SyncFolderMark::check(const std::string& root, FSSyncDB& db)
{
    return check(root, storedId(db));
}

std::string SyncFolderMark::readId(const std::string& root)
{
    return readId(platformFiles(), root);
}

std::string SyncFolderMark::readId(Platform::FileSystem& fileSystem, const std::string& root)
{
    const std::unique_ptr<std::istream> in = fileSystem.openRead(markPath(fileSystem, root));
    if (!in)
        return std::string();
    // A small file of our own: more than a few lines is not it.
    std::string text(1024, '\0');
    // A file shorter than the block sets the stream's fail bit, yet gcount still tells how much
    // arrived, so the text is cut to that and the stream's state is not asked. What lies past the
    // first 1024 bytes is not seen.
    in->read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in->gcount()));
    return idFromText(text);
}

std::string SyncFolderMark::idFromText(const std::string& text)
{
    std::size_t start = 0;
    for (int lines = 0; lines < 8 && start < text.size(); ++lines)
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // A mark saved with CRLF line ends gives the same id as one with LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // 99 is the three characters of "id=" and 96 of the id. A bare "id=" or an id of 97
        // characters is passed over and the search goes on with the next line.
        if (line.compare(0, 3, kIdPrefix) != 0 || line.size() <= 3 || line.size() > 99)
            continue;
        const std::string id = line.substr(3);
        // A control character ends the search with no id; later lines are not tried. The cast
        // keeps bytes above 0x7F, as in UTF-8 text, from comparing as negative, and so as below
        // 0x20, where char is signed.
        const bool plain = std::none_of(id.begin(), id.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        return plain ? id : std::string();
    }
    return std::string();
}

bool SyncFolderMark::write(const std::string& root, const std::string& id)
{
    return write(platformFiles(), root, id);
}

bool SyncFolderMark::write(Platform::FileSystem& fileSystem, const std::string& root, const std::string& id)
{
    // A mark with an empty id would read back as none, and check would call the folder Unmarked.
    if (id.empty())
        return false;
    std::ostringstream content;
    // The id stands on the second line, within the eight idFromText looks at. It must also keep to
    // the limits there to be read back; one from newId is 36 characters of hex digits and hyphens.
    content << kHeader << "\n" << kIdPrefix << id << "\n";
    return fileSystem.replaceFile(markPath(fileSystem, root), content.str());
}

bool SyncFolderMark::remove(const std::string& root)
{
    return remove(platformFiles(), root);
}

bool SyncFolderMark::remove(Platform::FileSystem& fileSystem, const std::string& root)
{
    return fileSystem.remove(markPath(fileSystem, root));
}

std::string SyncFolderMark::storedId(FSSyncDB& db)
{
    return db.getConfig(CONFIG_KEY, CONFIG_NAME, "");
}

bool SyncFolderMark::storeId(FSSyncDB& db, const std::string& id)
{
    return db.setConfig(CONFIG_KEY, CONFIG_NAME, id);
}

std::string SyncFolderMark::newId()
{
    return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

// Tells only whether the folder was not found or not recognised, so two states share each text;
// problemText tells them apart.
std::string SyncFolderMark::statusText(State state)
{
    switch (state)
    {
    case State::Ready: return std::string();
    case State::Missing:
    case State::NotFolder: return "Paused: sync folder not found";
    case State::Unmarked:
    case State::Foreign: return "Paused: sync folder not recognised";
    }
    // Reached only with a value outside the enumerators. The switch has no default, so that a
    // compiler can warn when a new state lacks its case.
    return std::string();
}

std::string SyncFolderMark::problemText(State state, const std::string& root)
{
    const std::string waysOut =
        " Syncing is paused and nothing is deleted anywhere. Put the folder back (reconnect its disk), or choose "
        "the folder with Change Location (nobrelsync-cli location PATH).";
    switch (state)
    {
    case State::Ready: return std::string();
    case State::Missing: return "The sync folder " + root + " is missing." + waysOut;
    case State::NotFolder: return "The sync folder " + root + " is not a folder." + waysOut;
    case State::Unmarked:
        return "The folder " + root +
               " is not the prepared sync folder (its disk may not be mounted, or the folder was made anew)." +
               waysOut;
    case State::Foreign:
        return "The folder " + root + " was prepared for another sync set-up." + waysOut;
    }
    return std::string();
}

} // namespace Nobrel::Sync

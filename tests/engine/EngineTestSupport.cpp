/*
 * Supplies what the engine tests stage and compare: server-style records, files with a chosen
 * modification time, and a text picture of a folder tree. Times start as seconds after one base
 * instant, become record time for the records, and are turned back to Unix microseconds when a
 * file is stamped. A test takes a snapshot before and after the step it runs and compares the two
 * maps. What the system can do is found by trying it on a scratch file or a real link.
 */
#include "tests/engine/EngineTestSupport.h"

#include "platform/PathText.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Nobrel::Test {

std::string RecordingReport::getCycleFailure() const
{
    // Joined in the order noted, so "a" and "b" give "a; b"; with no failures the result is empty.
    std::string all;
    for (const std::string& what : failures)
        all += (all.empty() ? "" : "; ") + what;
    return all;
}

std::int64_t recordTimeAt(std::int64_t secondsAfterBase)
{
    return Sync::toRecordTime(kBaseMicros + secondsAfterBase * 1000000LL);
}

Sync::FSSyncRecordPtr remoteRecord(const std::string& path, int type, std::int64_t size, std::int64_t modified,
                                   const std::string& friendly, const std::string& peer)
{
    // Converted before the split, so one separator is enough to look for: "docs/x.txt" gives name
    // "x.txt" and parent "docs", while "x.txt" has an empty parent.
    const std::string backslashed = Sync::toBackslashes(path);
    const std::size_t slash = backslashed.rfind('\\');
    const std::string name = slash == std::string::npos ? backslashed : backslashed.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : backslashed.substr(0, slash);
    auto record = std::make_shared<Sync::FSSyncRecord>(Util::createUUIDFromString(path), type, name, parent,
                                                       backslashed, size, modified, "", "", friendly);
    record->setCreated(1, peer);
    record->setUpdated(1, peer);
    return record;
}

std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    // The calls in the body share ec, but increment sets it afresh before the condition is tested,
    // so only a failing walk ends the loop. A root that cannot be opened gives an empty map.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
    {
        const fs::path& path = it->path();
        // "/"-joined on every system, so tables can name entries once.
        const std::string relative = Platform::textOf(fs::relative(path, root, ec).generic_u8string());
        const fs::file_status status = it->symlink_status(ec);
        std::string description;
        // A link is described by its target text, so pointing it elsewhere shows as a change.
        if (fs::is_symlink(status))
            description = "link:" + fs::read_symlink(path, ec).string();
        else if (fs::is_directory(status))
            description = "folder";
        else
        {
            const std::string content = readFile(path.string());
            description = "file:" + std::to_string(content.size()) + ":" +
                          Util::getDataCRC(content.data(), content.size()) + ":" +
                          std::to_string(modifiedOf(path.string()));
        }
        entries[relative] = description;
    }
    return entries;
}

void makeFile(const std::string& path, const std::string& content, std::int64_t modifiedRecordTime)
{
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
    // Stamped last, because writing the content sets the time to now.
    Platform::Platform::instance().setModifiedTime(path, Sync::toUnixMicros(modifiedRecordTime));
}

std::int64_t modifiedOf(const std::string& path)
{
    std::int64_t value = 0;
    Sync::fileModifiedTime(path, value);
    return value;
}

int temporaryFilesIn(const std::string& folder)
{
    int count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        // A search limited to position 0 is a prefix test.
        if (it->path().filename().string().rfind(".~nobrel-", 0) == 0)
            ++count;
    }
    return count;
}

bool systemKeepsExecutableBit(const std::string& folder)
{
    const std::string probe = folder + "/.probe-executable";
    writeFile(probe, "#!/bin/sh\n");
    auto& platform = Platform::Platform::instance();
    // Read back after setting, since a system may accept the call and keep nothing.
    const bool kept = platform.setExecutable(probe) && platform.isExecutable(probe);
    std::error_code ec;
    fs::remove(probe, ec);
    return kept;
}

bool systemTrashTakesFiles(const std::string& folder)
{
    const std::string probe = folder + "/.probe-trash";
    writeFile(probe, "probe");
    std::string error;
    const bool taken = Platform::Platform::instance().moveToTrash(probe, error);
    std::error_code ec;
    // Clears the probe if the trash refused it; if it was taken, removing a missing file is no
    // error.
    fs::remove(probe, ec);
    return taken;
}

bool makeLink(const std::string& target, const std::string& link)
{
    std::error_code ec;
    if (fs::is_directory(target, ec))
        fs::create_directory_symlink(target, link, ec);
    else
        fs::create_symlink(target, link, ec);
    // Some systems answer success and make nothing: look.
    return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

} // namespace Nobrel::Test

/*
 * Tests LinuxPlatform::moveToTrash on real files, folders and links. A move must either leave an
 * item in files/ with a matching info, or fail with an error, the item untouched and no info left
 * over. The helpers at the top read the result without the platform code: they parse the info
 * file, decode its path strictly and list folders. TrashTest directs the home trash into a
 * temporary folder, and its trashAndCheck compares files/ before and after a move to learn the
 * name given. TopDirectoryTrashTest reuses that setup for items on a second file system, whose
 * trash lies there instead.
 */
#include "platform/LinuxPlatform.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using Nobrel::Platform::LinuxPlatform;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;
using Nobrel::Test::readFile;
using Nobrel::Test::writeFile;

namespace {

// Uses lstat, so a dangling link counts as present. With stat it would look missing, and the link
// tests could not tell a link left behind from one that was moved.
bool present(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Drops the file type but keeps the setuid, setgid and sticky bits beside the permissions, so
    // a comparison with 0700 also proves that none of those is set.
    return st.st_mode & 07777;
}

std::string linkText(const std::string& path)
{
    std::error_code ec;
    // Gives the stored text unresolved, so it works for a dangling link too. The error code
    // overload returns an empty path instead of throwing when path is no link.
    return std::filesystem::read_symlink(path, ec).string();
}

/// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // trashAndCheck runs a binary search over this list, which is only valid on sorted names.
    std::sort(names.begin(), names.end());
    return names;
}

/// Every info file anywhere below folder.
std::vector<std::string> infoFilesBelow(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    // The iterator does not enter linked folders by default, so a link below folder adds nothing
    // from its target. An error ends the walk and the names found so far are returned.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".trashinfo")
            found.push_back(it->path().string());
    return found;
}

/// Undoes the escaping of a Path value. Strict: only unreserved characters,
/// '/' and %XX escapes may appear, so anything left unescaped fails here.
bool percentDecode(const std::string& text, std::string& out)
{
    static const std::string kept = "-_.!~*'()/";
    const auto hexValue = [](char c) {
        // Accepts both letter cases; -1 marks a character that is no hex digit.
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // On failure out keeps the part decoded up to the bad character, so it means something only
    // when the result is true.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '%')
        {
            // Both digits must be there. For "%4" at the very end, i + 2 equals the size and
            // decoding fails; "%41" just fits.
            if (i + 2 >= text.size())
                return false;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            // Works on bytes, not characters: "%C3" gives 12 * 16 + 3 = 195, the first byte of a
            // UTF-8 "ä". This is how names that are not valid UTF-8 come back unchanged as well.
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        }
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                 || kept.find(c) != std::string::npos)
            out += c;
        else
            return false;
    }
    return true;
}

// The date stays as the text found in the file, because dateWithin checks its exact form as well
// as its value.
struct TrashInfo
{
    std::string path; ///< decoded
    std::string date;
};

/// Reads an info file that must hold exactly the header and the two keys, one a
/// line, with a Path that decodes cleanly.
::testing::AssertionResult readTrashInfo(const std::string& file, TrashInfo& info)
{
    const std::string text = readFile(file);
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline swallows the final newline, so a well-formed file gives three lines and not a fourth
    // empty one. The check below therefore looks at the last character separately. It also tests
    // the number of lines before it indexes them, and rfind with position 0 matches only at the
    // start of a line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (text.empty() || text.back() != '\n' || lines.size() != 3 || lines[0] != "[Trash Info]"
        || lines[1].rfind("Path=", 0) != 0 || lines[2].rfind("DeletionDate=", 0) != 0)
        return ::testing::AssertionFailure() << "malformed " << file << ":\n" << text;
    // 5 is the length of "Path=", and 13 further down that of "DeletionDate=".
    if (!percentDecode(lines[1].substr(5), info.path))
        return ::testing::AssertionFailure() << "badly escaped " << lines[1];
    info.date = lines[2].substr(13);
    return ::testing::AssertionSuccess();
}

// Writes the same form as a DeletionDate, so dateWithin can compare the two as plain text.
std::string localTime(std::time_t moment)
{
    std::tm parts{};
    ::localtime_r(&moment, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

/// A DeletionDate is a local time of the YYYY-MM-DDThh:mm:ss form taken within
/// [before, after].
::testing::AssertionResult dateWithin(const std::string& date, std::time_t before, std::time_t after)
{
    std::tm parts{};
    std::istringstream in(date);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    // The parser also takes numbers without leading zeros, which would break the text comparison
    // below. Ten characters of date, the T and eight of time make 19, so the size check rules
    // those out, and peek rules out trailing text.
    if (in.fail() || in.peek() != EOF || date.size() != 19)
        return ::testing::AssertionFailure() << "unparsable date " << date;
    // The fixed-width form orders like the times it stands for.
    if (date < localTime(before) || date > localTime(after))
        return ::testing::AssertionFailure() << date << " not between " << localTime(before) << " and "
                                             << localTime(after);
    return ::testing::AssertionSuccess();
}

// Checks structure only: a lead byte announces the length and the following bytes must have the
// form 10xxxxxx. That is enough to notice a character cut in half. Overlong forms and surrogates
// are not looked for.
bool validUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        // For "ä", the bytes C3 A9's cousin C3 A4, the lead byte C3 shifted right by 5 is 6, so
        // two bytes are needed. A continuation byte in lead position matches no pattern and gives
        // 0.
        const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

/// Folders and files an item may be made of.
void makeFolderTree(const std::string& root)
{
    // Creates root along the way, which the single-level create_directory below depends on. Both
    // calls accept folders that already exist, so the tree can be made again over an old one.
    std::filesystem::create_directories(root + "/sub/deeper");
    std::filesystem::create_directory(root + "/empty");
    writeFile(root + "/top.txt", "top");
    // The length is given because the content starts with a null byte, where a plain C string
    // would end.
    writeFile(root + "/sub/deeper/leaf.bin", std::string("\0\1\2", 3));
}

// Counterpart of makeFolderTree. The empty folder is checked too, since a move that carried over
// only files would lose it.
void expectFolderTree(const std::string& root)
{
    EXPECT_EQ(readFile(root + "/top.txt"), "top") << root;
    EXPECT_EQ(readFile(root + "/sub/deeper/leaf.bin"), std::string("\0\1\2", 3)) << root;
    EXPECT_TRUE(std::filesystem::is_directory(root + "/empty")) << root;
}

} // namespace

/// A home trash inside a temporary folder; items live in work/ next to it, on
/// the same file system.
class TrashTest : public ::testing::Test
{
protected:
    // Only work/ is created. The data folder is left missing, so the first move has to create the
    // whole path down to files/ and info/.
    TrashTest() : dataHome("XDG_DATA_HOME", dir.file("data")) { std::filesystem::create_directory(dir.file("work")); }

    std::string work(const std::string& name) const { return dir.file("work/" + name); }
    std::string trash() const { return dir.file("data/Trash"); }
    std::string files() const { return trash() + "/files"; }
    std::string infos() const { return trash() + "/info"; }

    /// Trashes path and returns the name it got in files/ (empty on failure),
    /// after checking its info: Path gives path back, the date is now.
    std::string trashAndCheck(const std::string& path, const std::string& root = {})
    {
        // An empty root stands for the home trash; tests that move the data home pass the place
        // they expect.
        const std::string trashRoot = root.empty() ? trash() : root;
        // Taken before the move, because the name given is found only by comparing the folder's
        // contents before and after.
        const std::vector<std::string> before = namesIn(trashRoot + "/files");
        std::string error;
        // The two clock readings enclose the call, so the date in the info must lie between them.
        // Both ends count, which matters as the dates have whole seconds only.
        const std::time_t start = std::time(nullptr);
        const bool trashed = platform.moveToTrash(path, error);
        const std::time_t end = std::time(nullptr);
        EXPECT_TRUE(trashed) << path << ": " << error;
        // The ASSERT macros cannot be used in a function that returns a value, so it leaves by
        // hand once the failure is recorded.
        if (!trashed)
            return {};
        EXPECT_FALSE(present(path)) << path;
        std::vector<std::string> added;
        for (const std::string& name : namesIn(trashRoot + "/files"))
            if (!std::binary_search(before.begin(), before.end(), name))
                added.push_back(name);
        // Exactly one new name is allowed: none would mean a lost item or an overwritten one, more
        // than one would mean leftovers.
        EXPECT_EQ(added.size(), 1u) << path;
        if (added.size() != 1)
            return {};
        TrashInfo info;
        EXPECT_TRUE(readTrashInfo(trashRoot + "/info/" + added[0] + ".trashinfo", info));
        // The home trash stores the full path as it was given. Items in a trash at a top folder
        // have a relative one and would fail here.
        EXPECT_EQ(info.path, path);
        EXPECT_TRUE(dateWithin(info.date, start, end));
        return added[0];
    }

    // Declared first because dataHome takes its path from dir during construction. platform comes
    // last, so it is built with the variable already set.
    TempDir dir;
    ScopedEnv dataHome;
    LinuxPlatform platform;
};

// --- where items go ------------------------------------------------------------------

TEST_F(TrashTest, FilesAndFoldersLandWholeUnderTheirOwnName)
{
    enum class Kind
    {
        File,
        Folder
    };
    struct Case
    {
        std::string name;
        Kind kind;
    };
    // Leading dots and dots in folder names are included because code that splits off an extension
    // could treat ".hidden" or "v1.2" wrongly. All the names differ, so each must be kept as it is
    // although the trash fills up from case to case.
    const Case cases[] = {
        {"notes.txt", Kind::File},     {".hidden", Kind::File},   {"no extension", Kind::File},
        {"Project", Kind::Folder},     {"v1.2", Kind::Folder},    {".config", Kind::Folder},
    };
    for (const Case& c : cases)
    {
        const std::string path = work(c.name);
        if (c.kind == Kind::File)
            writeFile(path, "content of " + c.name);
        else
            makeFolderTree(path);

        EXPECT_EQ(trashAndCheck(path), c.name);
        if (c.kind == Kind::File)
            EXPECT_EQ(readFile(files() + "/" + c.name), "content of " + c.name);
        else
            expectFolderTree(files() + "/" + c.name);
    }
    // The trash is private to the user.
    EXPECT_EQ(modeOf(trash()), 0700u);
    EXPECT_EQ(modeOf(files()), 0700u);
    EXPECT_EQ(modeOf(infos()), 0700u);
}

TEST_F(TrashTest, HomeTrashFollowsTheDataHome)
{
    struct Case
    {
        std::optional<std::string> dataHome; // below dir unless absolute
        std::string trash;                   // below dir
    };
    // Several levels are missing here, so the trash has to create the whole chain of parent
    // folders.
    const std::string absolute = dir.file("deep/not/yet/there");
    // A trailing slash must lead to the same folder. An unset, an empty and a relative value must
    // all fall back to .local/share below HOME, which is why HOME is redirected as well.
    const Case cases[] = {
        {absolute, "deep/not/yet/there/Trash"},
        {absolute + "/", "deep/not/yet/there/Trash"},
        {std::nullopt, "home/.local/share/Trash"},
        {"", "home/.local/share/Trash"},
        // Relative values are invalid and ignored.
        {"relative/data", "home/.local/share/Trash"},
    };
    ScopedEnv home("HOME", dir.file("home"));
    for (const Case& c : cases)
    {
        ScopedEnv data("XDG_DATA_HOME", c.dataHome);
        const std::string path = work("item.txt");
        writeFile(path, "x");
        const std::string name = trashAndCheck(path, dir.file(c.trash));
        EXPECT_EQ(name, "item.txt") << c.dataHome.value_or("(unset)");
        EXPECT_EQ(readFile(dir.file(c.trash) + "/files/" + name), "x");
        // The first two cases share one trash and the last three another. Without this, the second
        // round would find item.txt taken and get a different name.
        std::filesystem::remove_all(dir.file("deep"));
        std::filesystem::remove_all(dir.file("home"));
    }
}

// --- names -------------------------------------------------------------------------

TEST_F(TrashTest, TrashingOneNameAgainKeepsEveryItemAndItsExtension)
{
    const std::string path = work("report.pdf");
    std::map<std::string, std::string> contentByName;
    for (const std::string content : {"first", "second", "third"})
    {
        writeFile(path, content);
        const std::string name = trashAndCheck(path);
        ASSERT_FALSE(name.empty());
        // emplace reports false when the key exists, which shows a name given twice at once
        // instead of letting the later content hide the earlier.
        EXPECT_TRUE(contentByName.emplace(name, content).second) << name << " given twice";
        // Guards the next line: on a shorter name the unsigned subtraction would wrap around and
        // substr would throw.
        EXPECT_GE(name.size(), 4u);
        EXPECT_EQ(name.substr(name.size() - 4), ".pdf") << name;
    }
    // The first item keeps the plain name; only later ones are renamed.
    EXPECT_EQ(contentByName.count("report.pdf"), 1u);
    // Reads everything again after the last move, so a later item that overwrote an earlier one,
    // or its info, is noticed.
    for (const auto& [name, content] : contentByName)
    {
        EXPECT_EQ(readFile(files() + "/" + name), content);
        TrashInfo info;
        EXPECT_TRUE(readTrashInfo(infos() + "/" + name + ".trashinfo", info));
        EXPECT_EQ(info.path, path);
    }
    EXPECT_EQ(namesIn(infos()).size(), 3u);

    // A folder of the same name does not take a file's place either.
    makeFolderTree(path);
    const std::string folderName = trashAndCheck(path);
    EXPECT_EQ(contentByName.count(folderName), 0u);
    expectFolderTree(files() + "/" + folderName);
}

// An item and its info are tied by name alone, so a name is free only when both folders lack it.
// Otherwise a new item could be paired with an old info, or the reverse.
TEST_F(TrashTest, ANameTakenInEitherFolderIsNotReused)
{
    struct Case
    {
        bool takenInFiles;
        bool takenInInfo; // an info without its item still reserves the name
    };
    const Case cases[] = {{true, false}, {false, true}, {true, true}};
    for (const Case& c : cases)
    {
        // Starts each case from an empty trash, so x.txt is taken exactly where the case says and
        // not by the item of the round before.
        std::filesystem::remove_all(trash());
        std::filesystem::create_directories(files());
        std::filesystem::create_directories(infos());
        if (c.takenInFiles)
            writeFile(files() + "/x.txt", "older item");
        if (c.takenInInfo)
            writeFile(infos() + "/x.txt.trashinfo", "older info");

        const std::string path = work("x.txt");
        writeFile(path, "new");
        const std::string name = trashAndCheck(path);
        EXPECT_NE(name, "x.txt") << c.takenInFiles << c.takenInInfo;
        EXPECT_EQ(readFile(files() + "/" + name), "new");
        // The taken half must keep its content and the free half must stay free. With only an old
        // info present, a files/x.txt appearing now would be matched to that info and seem to come
        // from its path.
        if (c.takenInFiles)
            EXPECT_EQ(readFile(files() + "/x.txt"), "older item");
        else
            EXPECT_FALSE(present(files() + "/x.txt"));
        if (c.takenInInfo)
            EXPECT_EQ(readFile(infos() + "/x.txt.trashinfo"), "older info");
        else
            EXPECT_FALSE(present(infos() + "/x.txt.trashinfo"));
    }
}

TEST_F(TrashTest, PathIsEscapedSoThatItDecodesToTheExactName)
{
    // The folder's own name needs escaping too, so a version that escaped just the last part of
    // the path would fail.
    const std::string folder = work("in 100% folder");
    std::filesystem::create_directory(folder);
    // Left raw, "100%25 done" would decode to "100% done" and so name a different file. The
    // comparison that catches this is the one of info.path with path in trashAndCheck.
    const std::string names[] = {
        "with space.txt",
        "100%25 done",  // a raw '%' would read back as an escape
        "naïve café ✓.txt",
        "line\nbreak",  // would end the Path line early
        "\r\t\"quote\"",
        "#?&=+;,$@[]:{}|\\^`<>",
        "-_.!~*'()",
        std::string("\x80\xfe") + " not utf-8",
    };
    for (const std::string& name : names)
    {
        const std::string path = folder + "/" + name;
        writeFile(path, name);
        const std::string trashed = trashAndCheck(path);
        // Escaping belongs to the Path line alone; in files/ the item keeps its raw name, byte for
        // byte.
        ASSERT_EQ(trashed, name);
        EXPECT_EQ(readFile(files() + "/" + trashed), name);
    }
}

TEST_F(TrashTest, LongNamesAreShortenedInTheTrashOnly)
{
    std::string umlauts;
    // 127 characters of two bytes make 254 bytes, and the added x makes 255, the usual limit for a
    // file name on Linux. The suffix .trashinfo takes 10 bytes and leaves 245. That is an odd
    // number, so a cut exactly there would split a character.
    for (int i = 0; i < 127; ++i)
        umlauts += "ä";
    struct Case
    {
        std::string name;
        std::string extension;
    };
    // The third name has 244 bytes, and its info 254. One byte is left over, too little for most
    // ways of telling a second copy apart, so shortening has to happen on a clash as well.
    const Case cases[] = {
        {umlauts + "x", ""},                     // 255 bytes of two-byte characters
        {std::string(251, 'a') + ".txt", ".txt"}, // 255 bytes
        {std::string(240, 'b') + ".ext", ".ext"}, // fits, but its second copy would not
    };
    for (const Case& c : cases)
    {
        const std::string& name = c.name;
        ASSERT_LE(name.size(), 255u);
        const std::string path = work(name);
        std::set<std::string> given;
        // Later copies shorten to the same text as the first one, so this also covers clashes
        // between names that are already shortened.
        for (int copy = 0; copy < 3; ++copy)
        {
            writeFile(path, "copy " + std::to_string(copy));
            const std::string trashed = trashAndCheck(path);
            ASSERT_FALSE(trashed.empty());
            EXPECT_TRUE(given.insert(trashed).second) << trashed;
            // Room for the info's own suffix, and no character cut in half.
            EXPECT_LE(trashed.size() + std::string(".trashinfo").size(), 255u);
            EXPECT_TRUE(validUtf8(trashed)) << trashed;
            if (!c.extension.empty())
            {
                EXPECT_EQ(trashed.substr(trashed.size() - c.extension.size()), c.extension);
            }
            EXPECT_EQ(readFile(files() + "/" + trashed), "copy " + std::to_string(copy));
        }
    }
}

// --- links -------------------------------------------------------------------------

TEST_F(TrashTest, ALinkIsTrashedItselfAndItsTargetStays)
{
    enum class Target
    {
        File,
        Folder,
        Missing
    };
    struct Case
    {
        std::string link;
        Target target;
        bool relative;
    };
    // The dangling link has no target that could be opened, so it fails with code that follows
    // links to find out what it is moving.
    const Case cases[] = {
        {"to-file", Target::File, false},
        {"to-folder", Target::Folder, false},
        {"to-folder-relative", Target::Folder, true},
        {"dangling", Target::Missing, false},
    };
    std::filesystem::create_directory(dir.file("targets"));
    for (const Case& c : cases)
    {
        const std::string target = dir.file("targets/" + c.link);
        if (c.target == Target::File)
            writeFile(target, "target content");
        else if (c.target == Target::Folder)
            makeFolderTree(target);
        // A relative target is resolved from the folder the link is in: from work/ the text
        // "../targets/to-folder-relative" leads to the target, from data/Trash/files it leads
        // nowhere. The link must keep its text all the same, so the test compares the text instead
        // of reading through the link.
        const std::string text = c.relative ? "../targets/" + c.link : target;
        const std::string link = work(c.link);
        ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);

        const std::string trashed = trashAndCheck(link);
        ASSERT_EQ(trashed, c.link);
        EXPECT_TRUE(std::filesystem::is_symlink(files() + "/" + trashed));
        EXPECT_EQ(linkText(files() + "/" + trashed), text);
        // A move that followed the link would take or change the target; for the dangling link,
        // nothing may be created where it points.
        if (c.target == Target::File)
            EXPECT_EQ(readFile(target), "target content");
        else if (c.target == Target::Folder)
            expectFolderTree(target);
        else
            EXPECT_FALSE(present(target));
    }
}

TEST_F(TrashTest, AnItemReachedThroughALinkedFolderKeepsItsGivenPath)
{
    makeFolderTree(dir.file("real"));
    // The item now has two paths, one through work/linked and one through real. trashAndCheck
    // requires the info to hold the first, since that is the one passed in; a resolved path would
    // fail there.
    ASSERT_EQ(::symlink(dir.file("real").c_str(), work("linked").c_str()), 0);
    const std::string path = work("linked/top.txt");
    EXPECT_EQ(trashAndCheck(path), "top.txt");
    // The real file is gone, while the folder link used to reach it stays.
    EXPECT_FALSE(present(dir.file("real/top.txt")));
    EXPECT_TRUE(std::filesystem::is_symlink(work("linked")));
}

// --- failures ------------------------------------------------------------------------

TEST_F(TrashTest, WhatIsNoItemIsRefused)
{
    // Covers a missing item with and without its parent folder, a path that is not absolute, an
    // empty one and the root, which has no name to store it under.
    const std::string paths[] = {
        work("missing"),
        dir.file("no-folder/missing"),
        "relative/name",
        "",
        "/",
    };
    for (const std::string& path : paths)
    {
        // Declared inside the loop, so a message from an earlier path cannot satisfy the check for
        // this one.
        std::string error;
        EXPECT_FALSE(platform.moveToTrash(path, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
    // A refusal must not leave an info behind, as that would announce an item that is not there
    // and keep its name reserved.
    EXPECT_TRUE(infoFilesBelow(dir.path()).empty());
}

TEST_F(TrashTest, AnUnusableTrashLeavesTheItemInPlace)
{
    struct Case
    {
        std::string what;
        std::function<void()> spoil;
    };
    // Each entry blocks the trash at a different level, from the data home down to info/. The
    // parts that are not blocked are created properly, so the refusal has to come from the spoiled
    // one.
    const Case cases[] = {
        {"trash is a file", [&] { writeFile(trash(), "not a folder"); }},
        {"files is a file",
         [&] {
             std::filesystem::create_directories(infos());
             writeFile(files(), "not a folder");
         }},
        {"info is a file",
         [&] {
             std::filesystem::create_directories(files());
             writeFile(infos(), "not a folder");
         }},
        {"info is a dangling link",
         [&] {
             std::filesystem::create_directories(files());
             // An ASSERT inside a lambda leaves only the lambda; the test itself goes on.
             ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), infos().c_str()), 0);
         }},
        {"data home is a file",
         [&] {
             std::filesystem::remove_all(dir.file("data"));
             writeFile(dir.file("data"), "not a folder");
         }},
    };
    for (const Case& c : cases)
    {
        // Gives each spoil function an empty data folder to start from, free of the obstacle of
        // the round before.
        std::filesystem::remove_all(dir.file("data"));
        std::filesystem::create_directory(dir.file("data"));
        c.spoil();
        const std::string file = work("kept.txt");
        const std::string folder = work("kept folder");
        writeFile(file, "still here");
        makeFolderTree(folder);

        // Tries both kinds against the same obstacle, so neither a file nor a folder may be lost
        // or half moved.
        for (const std::string& path : {file, folder})
        {
            std::string error;
            EXPECT_FALSE(platform.moveToTrash(path, error)) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
        }
        EXPECT_EQ(readFile(file), "still here") << c.what;
        expectFolderTree(folder);
        // Searches the whole temporary folder instead of the trash alone, so an info written to an
        // unexpected place is found too.
        EXPECT_TRUE(infoFilesBelow(dir.path()).empty()) << c.what;
    }
}

TEST_F(TrashTest, AMoveThatFailsTakesItsInfoBack)
{
    // The trash lies inside the folder to trash: the info can be written, but a
    // folder cannot be moved into itself.
    const std::string folder = work("holds the trash");
    makeFolderTree(folder);
    ScopedEnv inside("XDG_DATA_HOME", folder + "/data");
    std::string error;
    EXPECT_FALSE(platform.moveToTrash(folder, error));
    EXPECT_FALSE(error.empty());
    expectFolderTree(folder);
    // Shows that the attempt got as far as setting up the trash. Without this, a refusal before
    // any info was written would pass and the clean-up would go untested.
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/data/Trash/info"));
    EXPECT_TRUE(infoFilesBelow(dir.path()).empty());
    EXPECT_TRUE(namesIn(folder + "/data/Trash/files").empty());
}

// --- concurrency -----------------------------------------------------------------------

TEST_F(TrashTest, ConcurrentTrashingOfOneNameKeepsEveryItem)
{
    // Four threads with fifteen items each make 60 moves, all of a file called same.txt, so the
    // threads keep competing for the same names.
    constexpr int kThreads = 4;
    constexpr int kItems = 15;
    std::map<std::string, std::string> contentByPath;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kItems; ++i)
        {
            const std::string folder = work(std::to_string(t) + "-" + std::to_string(i));
            std::filesystem::create_directory(folder);
            // The content is the item's own folder path. After the move it tells which file this
            // was, whatever name it got, and can be compared with the info.
            writeFile(folder + "/same.txt", folder);
            contentByPath[folder + "/same.txt"] = folder;
        }
    // Holds char and not bool, because vector<bool> packs several flags into one unit and threads
    // writing neighbouring flags would then race. Here each thread writes to slots of its own:
    // thread 2, item 3 uses 2 * 15 + 3 = 33.
    std::vector<char> ok(kThreads * kItems, 0);
    std::vector<std::thread> threads;
    // Each thread needs its own copy of t, since the loop goes on changing it. The threads only
    // record results; the checks wait until all have been joined.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i)
            {
                std::string error;
                ok[t * kItems + i] = platform.moveToTrash(
                    work(std::to_string(t) + "-" + std::to_string(i)) + "/same.txt", error);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kThreads * kItems);

    // Every item has its own name and an info that leads back to where it was.
    const std::vector<std::string> trashed = namesIn(files());
    EXPECT_EQ(trashed.size(), contentByPath.size());
    EXPECT_EQ(namesIn(infos()).size(), contentByPath.size());
    // Collects distinct origins. Together with the equal counts above, this proves that each
    // source has exactly one item, with none listed twice in place of another.
    std::set<std::string> origins;
    for (const std::string& name : trashed)
    {
        TrashInfo info;
        ASSERT_TRUE(readTrashInfo(infos() + "/" + name + ".trashinfo", info)) << name;
        // Must come before the lookup below, because operator[] would quietly add an empty entry
        // for an unknown path.
        ASSERT_EQ(contentByPath.count(info.path), 1u) << info.path;
        EXPECT_EQ(readFile(files() + "/" + name), contentByPath[info.path]);
        origins.insert(info.path);
    }
    EXPECT_EQ(origins.size(), contentByPath.size());
}

// --- other file systems ------------------------------------------------------------------

/// Items on /dev/shm, a file system of its own here, go to a trash at its top
/// folder. Everything the tests make there is removed again.
class TopDirectoryTrashTest : public TrashTest
{
protected:
    static constexpr const char* kTop = "/dev/shm";

    void SetUp() override
    {
        struct stat shm;
        struct stat tmp;
        // The device numbers must differ. If both places were on one file system, the items would
        // belong in the home trash and these tests would check nothing new.
        if (::stat(kTop, &shm) != 0 || ::access(kTop, W_OK) != 0 || ::stat(dir.path().c_str(), &tmp) != 0
            || shm.st_dev == tmp.st_dev)
            GTEST_SKIP() << kTop << " is no separate file system";
        // The "/x" need not exist, as topDirectory drops the last part before it looks at the
        // disk.
        if (topDirectory(std::string(kTop) + "/x") != kTop)
            GTEST_SKIP() << kTop << " is not a mount's top folder";
        // A shared trash of the administrator would decide where items go.
        if (present(shared()))
            GTEST_SKIP() << shared() << " exists";
        // Read before a test can create the folder. Tests consult it later, because a trash that
        // was there already may hold a name they would otherwise expect to get.
        ownTrashExisted = present(own());
        // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
        // characters.
        char pattern[] = "/dev/shm/nobrel-trash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        source = pattern;
    }

    void TearDown() override
    {
        std::error_code ec;
        if (!source.empty())
            std::filesystem::remove_all(source, ec);
        std::filesystem::remove_all(shared(), ec);
        std::filesystem::remove_all(dir.file("sticky"), ec);
        if (!ownTrashExisted)
        {
            if (std::filesystem::is_symlink(own(), ec))
                std::filesystem::remove(own(), ec);
            else
                std::filesystem::remove_all(own(), ec);
        }
        else
            for (const std::string& name : created)
            {
                std::filesystem::remove_all(own() + "/files/" + name, ec);
                std::filesystem::remove(own() + "/info/" + name + ".trashinfo", ec);
            }
    }

    /// The highest folder above path on path's file system.
    static std::string topDirectory(const std::string& path)
    {
        // Starts at the containing folder: "/dev/shm/x" gives "/dev/shm". When /dev is on another
        // device, the loop below stops at once and returns "/dev/shm".
        std::string folder = path.substr(0, path.rfind('/'));
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0)
            return {};
        const dev_t device = st.st_dev;
        for (;;)
        {
            // A slash found only at position 0 means a single part such as "/dev", whose parent is
            // the root. Cutting there would give an empty string.
            const std::string up = folder.rfind('/') == 0 ? "/" : folder.substr(0, folder.rfind('/'));
            struct stat upStat;
            // The root is its own parent and would never show a change of device, so it needs a
            // test of its own to end the loop.
            if (folder == "/" || ::stat(up.c_str(), &upStat) != 0 || upStat.st_dev != device)
                return folder;
            folder = up;
        }
    }

    static std::string uid() { return std::to_string(::geteuid()); }
    static std::string shared() { return std::string(kTop) + "/.Trash"; }
    // For user 1000 this is "/dev/shm/.Trash-1000", while the shared trash has a subfolder "1000"
    // instead.
    static std::string own() { return std::string(kTop) + "/.Trash-" + uid(); }

    std::string source; ///< a fresh folder on /dev/shm
    bool ownTrashExisted = false;
    std::vector<std::string> created; ///< names given in an existing own trash
};

TEST_F(TopDirectoryTrashTest, ItemsGoToTheTrashOfTheirOwnFileSystemWithARelativePath)
{
    struct Case
    {
        std::string what;
        std::function<void()> setUp; // the shared trash
        std::string trash;
    };
    // The shared trash is used only if it is a real folder with the sticky bit set. In the other
    // cases, including a link to a folder that has the bit, the user's own trash must be chosen
    // without an error.
    const Case cases[] = {
        {"no shared trash", [] {}, own()},
        {"sticky shared trash",
         [] {
             ASSERT_EQ(::mkdir(shared().c_str(), 0777), 0);
             // mkdir filters its mode through the umask, so the exact bits are set in a second
             // step.
             ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
         },
         shared() + "/" + uid()},
        {"shared trash without the sticky bit",
         [] {
             ASSERT_EQ(::mkdir(shared().c_str(), 0777), 0);
             ASSERT_EQ(::chmod(shared().c_str(), 0777), 0);
         },
         own()},
        {"shared trash is a link",
         [&] {
             const std::string sticky = dir.file("sticky");
             ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
             ASSERT_EQ(::symlink(sticky.c_str(), shared().c_str()), 0);
         },
         own()},
    };
    // "/dev/shm" has 8 characters, so cutting at 9 also drops the slash. What remains starts with
    // the name of the fresh folder, which is what the info must hold here.
    const std::string relative = source.substr(std::string(kTop).size() + 1) + "/sub folder/file 1.txt";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(shared(), ec);
        std::filesystem::remove_all(dir.file("sticky"), ec);
        c.setUp();
        std::filesystem::create_directories(source + "/sub folder");
        const std::string path = source + "/sub folder/file 1.txt";
        writeFile(path, c.what);

        std::string error;
        // Repeats the steps of trashAndCheck, which cannot be used here because it expects the
        // full path in the info.
        const std::time_t start = std::time(nullptr);
        ASSERT_TRUE(platform.moveToTrash(path, error)) << error;
        const std::time_t end = std::time(nullptr);
        EXPECT_FALSE(present(path));
        const std::string name = "file 1.txt";
        std::string trashed = name;
        if (c.trash == own() && ownTrashExisted)
        {
            // An earlier item may hold the name; the source folder is fresh, so the
            // info leading back to it is this item's.
            trashed.clear();
            // Finds the item through its info instead of its name. The .trashinfo ending is then
            // cut off to get the name in files/.
            for (const std::string& info : namesIn(own() + "/info"))
            {
                TrashInfo parsed;
                if (readTrashInfo(own() + "/info/" + info, parsed) && parsed.path == relative)
                    trashed = info.substr(0, info.size() - std::string(".trashinfo").size());
            }
            created.push_back(trashed);
        }
        EXPECT_EQ(readFile(c.trash + "/files/" + trashed), c.what);
        TrashInfo info;
        ASSERT_TRUE(readTrashInfo(c.trash + "/info/" + trashed + ".trashinfo", info));
        EXPECT_EQ(info.path, relative);
        EXPECT_TRUE(dateWithin(info.date, start, end));
        // The mode is checked only for a folder this test caused to be created; one that was there
        // before may have other permissions.
        if (!(c.trash == own() && ownTrashExisted))
        {
            EXPECT_EQ(modeOf(c.trash), 0700u);
        }
        // Never copied to the home trash.
        EXPECT_TRUE(namesIn(files()).empty());

        // Three of the four cases use the own trash and expect the plain name, so it has to be
        // free again for the next one.
        if (c.trash == own() && !ownTrashExisted)
            std::filesystem::remove_all(own(), ec);
    }
}

TEST_F(TopDirectoryTrashTest, AnOwnTrashThatIsNotTheUsersIsRefused)
{
    // The cases put something of their own at this path, which is possible only while it is free.
    if (ownTrashExisted)
        GTEST_SKIP() << own() << " exists";
    struct Case
    {
        std::string what;
        std::function<void()> setUp;
        bool needsRoot;
    };
    // Gets complete files/ and info/ folders in the first case, so code that followed the link
    // would succeed. Only a check of the link itself can lead to the refusal.
    const std::string elsewhere = dir.file("elsewhere");
    const Case cases[] = {
        {"a link to a folder",
         [&] {
             std::filesystem::create_directories(elsewhere + "/files");
             std::filesystem::create_directories(elsewhere + "/info");
             ASSERT_EQ(::symlink(elsewhere.c_str(), own().c_str()), 0);
         },
         false},
        {"a file", [] { writeFile(own(), "not a folder"); }, false},
        {"another user's folder",
         [] {
             ASSERT_EQ(::mkdir(own().c_str(), 0700), 0);
             // The group argument of -1 leaves the group unchanged. Giving a folder to another
             // user takes root, hence the needsRoot flag.
             ASSERT_EQ(::chown(own().c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)), 0);
         },
         true},
    };
    for (const Case& c : cases)
    {
        // Leaves out this one case for ordinary users, while the others still run.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(c.what);
        c.setUp();
        const std::string path = source + "/kept.txt";
        writeFile(path, "still here");
        std::string error;
        // Refusal is the only accepted result: falling back to the home trash would copy the item
        // to another file system.
        EXPECT_FALSE(platform.moveToTrash(path, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(readFile(path), "still here");
        // Nothing was planted where the link leads, nor copied home.
        EXPECT_TRUE(infoFilesBelow(elsewhere).empty());
        EXPECT_TRUE(namesIn(elsewhere + "/files").empty());
        EXPECT_TRUE(namesIn(files()).empty());
        std::error_code ec;
        // Frees the path for the next case, whose setup needs to create something else there.
        if (std::filesystem::is_symlink(own(), ec))
            std::filesystem::remove(own(), ec);
        else
            std::filesystem::remove_all(own(), ec);
    }
}

// The fault-injecting file system of the tests: it must fail exactly the calls
// a rule names and pass every other one to the real files untouched.
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using Nobrel::Test::FaultyFileSystem;
using Nobrel::Test::TempDir;
using Nobrel::Test::readFile;
using Nobrel::Test::writeFile;
using Op = FaultyFileSystem::Op;

TEST(FaultyFileSystemTest, FailsTheChosenCallsOnly)
{
    struct Case
    {
        const char* label;
        const char* pathPart;
        int nth;
        std::vector<bool> failed; // for four renames: a->b, b->a, a->b, b->a
    };
    const Case cases[] = {
        {"every call", "", 0, {true, true, true, true}},
        {"the second call", "", 2, {false, true, false, false}},
        {"a path part", "/b.txt", 0, {true, true, true, true}},
        {"the second call on a path", "/b.txt", 2, {false, true, false, false}},
        {"no match", "/c.txt", 0, {false, false, false, false}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string a = dir.file("a.txt");
        const std::string b = dir.file("b.txt");
        writeFile(a, "content");
        FaultyFileSystem fs;
        fs.failOn(Op::Rename, c.pathPart, c.nth);
        fs.failOn(Op::Remove); // another operation: no effect on renames
        std::string from = a;
        std::string to = b;
        for (bool failed : c.failed)
        {
            EXPECT_EQ(fs.rename(from, to), !failed);
            if (!failed)
                std::swap(from, to);
            // A failed call leaves the file where it was.
            EXPECT_EQ(readFile(from), "content");
            EXPECT_FALSE(std::filesystem::exists(to));
        }
        EXPECT_EQ(fs.calls(Op::Rename), 4);
        EXPECT_EQ(fs.calls(Op::Remove), 0);
    }
}

TEST(FaultyFileSystemTest, RunsAnActionBeforeTheRealCallAndClearsItsRules)
{
    TempDir dir;
    const std::string path = dir.file("a.txt");
    writeFile(path, "x");
    FaultyFileSystem fs;
    std::vector<std::string> seen;
    fs.beforeCall(Op::EntryInfo, "a.txt", [&](const std::string& p) {
        seen.push_back(p);
        std::filesystem::remove(p);
    });
    Nobrel::Platform::EntryInfo info;
    EXPECT_FALSE(fs.entryInfo(path, info)); // the real call found it gone
    EXPECT_EQ(seen, std::vector<std::string>{path});
    EXPECT_EQ(fs.failures(), 0);

    fs.failOn(Op::ListFolder);
    std::vector<Nobrel::Platform::ListedEntry> entries{{"stale", Nobrel::Platform::EntryKind::File}};
    EXPECT_FALSE(fs.listFolder(dir.path(), entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(fs.failures(), 1);

    fs.clear();
    writeFile(path, "x");
    EXPECT_TRUE(fs.entryInfo(path, info));
    EXPECT_TRUE(fs.listFolder(dir.path(), entries));
    EXPECT_EQ(entries.size(), 1u);
}

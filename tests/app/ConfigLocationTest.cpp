// Where syncclientconfig.xml lives when no folder is chosen: beside the program
// while it may write there, else in $XDG_CONFIG_HOME/nobrelsync, which wins
// whenever it holds the file.

#include "app/DataLocations.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <Poco/Process.h>

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace Nobrel::Test {

namespace {

/// Makes a folder read-only for the life of the object (so that TempDir can
/// remove it afterwards).
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const std::string& path) : _path(path)
    {
        fs::permissions(_path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    ~ReadOnlyFolder()
    {
        std::error_code ec;
        fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    }

private:
    std::string _path;
};


/// A copy of nobrelsync-cli in its own program folder, run without
/// --config-dir in a private home.
class CopiedCli
{
public:
    CopiedCli()
    {
        fs::create_directories(programFolder());
        fs::create_directories(_dir.file("home"));
        fs::create_directories(_dir.file("run"));
        fs::copy_file(NOBRELSYNC_CLI_BINARY, program());
    }

    std::string programFolder() const { return _dir.file("program"); }
    std::string program() const { return programFolder() + "/nobrelsync-cli"; }
    std::string userFolder() const { return _dir.file("xdgconfig/nobrelsync"); }

    ProgramResult run(const std::vector<std::string>& args) const
    {
        std::map<std::string, std::string> env{{"HOME", _dir.file("home")},
                               {"APPDATA", _dir.file("appdata")},
                               {"XDG_RUNTIME_DIR", _dir.file("run")},
                               {"XDG_CONFIG_HOME", _dir.file("xdgconfig")},
                               {"XDG_DATA_HOME", _dir.file("xdgdata")}};
        return runProgram(program(), args, env);
    }

private:
    TempDir _dir;
};

} // namespace

TEST(ConfigLocationTest, FolderChosenByWhereTheFileIsAndWhatMayBeWritten)
{
    enum class Program { Writable, ReadOnly, Missing };
    enum class UserFile { None, File, FolderOfThatName };
    enum class Expect { ProgramFolder, UserFolder };
    struct Case
    {
        const char* name;
        Program program;
        UserFile user;
        Expect expect;
    };
    const Case cases[] = {
        {"a writable program folder keeps the file", Program::Writable, UserFile::None, Expect::ProgramFolder},
        {"a read-only program folder sends it to the user", Program::ReadOnly, UserFile::None, Expect::UserFolder},
        {"a missing program folder sends it to the user", Program::Missing, UserFile::None, Expect::UserFolder},
        {"the user's file is read first", Program::Writable, UserFile::File, Expect::UserFolder},
        {"the user's file with a read-only program folder", Program::ReadOnly, UserFile::File, Expect::UserFolder},
        {"a folder named like the file is no file", Program::Writable, UserFile::FolderOfThatName,
         Expect::ProgramFolder},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        const std::string program = dir.file("program");
        const std::string user = dir.file("xdgconfig/nobrelsync");
        if (c.program != Program::Missing)
            fs::create_directories(program);
        if (c.user == UserFile::File)
        {
            fs::create_directories(user);
            writeFile(user + "/syncclientconfig.xml", "");
        }
        else if (c.user == UserFile::FolderOfThatName)
            fs::create_directories(user + "/syncclientconfig.xml");
        std::optional<ReadOnlyFolder> readOnly;
        if (c.program == Program::ReadOnly)
            readOnly.emplace(program);

        EXPECT_EQ(Sync::DataLocations::configFolder(program, user),
                  c.expect == Expect::ProgramFolder ? program : user)
            << c.name;
    }
}

// The real program installed where it may not write: the file is made in the
// user's folder, and stays the one read once the program folder is writable.
TEST(ConfigLocationTest, ProgramInAReadOnlyFolderUsesTheUsersFolder)
{
    CopiedCli cli;
    const std::string userFile = cli.userFolder() + "/syncclientconfig.xml";
    const std::string programFile = cli.programFolder() + "/syncclientconfig.xml";
    {
        ReadOnlyFolder readOnly(cli.programFolder());
        const ProgramResult run = cli.run({"status"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Config file:   " + userFile + "\n"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::is_regular_file(userFile));
        EXPECT_FALSE(fs::exists(programFile));
    }

    const ProgramResult again = cli.run({"status"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Config file:   " + userFile + "\n"), std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(programFile));
}

// Without a file in the user's folder, a program folder that may be written
// keeps the file as before (a build tree, a copied program).
TEST(ConfigLocationTest, ProgramInAWritableFolderKeepsItsFile)
{
    CopiedCli cli;
    const std::string programFile = cli.programFolder() + "/syncclientconfig.xml";
    const ProgramResult run = cli.run({"status"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Config file:   " + programFile + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_regular_file(programFile));
    EXPECT_FALSE(fs::exists(cli.userFolder() + "/syncclientconfig.xml"));
}

} // namespace Nobrel::Test

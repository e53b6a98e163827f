// The Recycle Bin on Windows, against real files in a temporary folder. Under
// wine 8 the shell's IFileOperation deletes nothing (DeleteItem is not
// implemented there): every item must then stay where it was, and the call say
// false with a reason. On Windows the items go to the bin.
#include "platform/WindowsFileSystem.h"
#include "platform/WindowsTrash.h"
#include "tests/windows/WindowsTestFolder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <iostream>
#include <string>

using Nobrel::Platform::WindowsFileSystem;
using Nobrel::Platform::WindowsTrash;
using Nobrel::Test::WindowsTestFolder;
using Nobrel::Test::readWindowsFile;
using Nobrel::Test::runningUnderWine;
using Nobrel::Test::windowsEntryExists;
using Nobrel::Test::writeWindowsFile;

TEST(WindowsTrash, AFileAndAFolderGoToTheBinOrStayWhereTheyWere)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string file = dir.file("old report.txt");
    const std::string folder = dir.file("old photos");
    ASSERT_TRUE(writeWindowsFile(file, "report"));
    ASSERT_TRUE(fs.createFolder(folder));
    ASSERT_TRUE(writeWindowsFile(folder + "\\beach.jpg", "beach"));

    const bool wine = runningUnderWine();
    for (const std::string& item : {file, folder})
    {
        SCOPED_TRACE(item);
        std::string error = "stale";
        const bool trashed = fs.moveToTrash(item, error);
        if (wine)
        {
            std::cout << "[ NOTE     ] wine: " << error << "\n";
            // What wine's shell cannot recycle is refused, never deleted.
            EXPECT_FALSE(trashed);
            EXPECT_NE(error.find(item), std::string::npos) << error;
        }
        else
        {
            EXPECT_TRUE(trashed) << error;
            EXPECT_TRUE(error.empty()) << error;
        }
        EXPECT_EQ(windowsEntryExists(item), !trashed);
    }
    // Whatever stayed is whole.
    if (windowsEntryExists(file))
    {
        EXPECT_EQ(readWindowsFile(file), "report");
    }
    if (windowsEntryExists(folder))
    {
        EXPECT_EQ(readWindowsFile(folder + "\\beach.jpg"), "beach");
    }
}

TEST(WindowsTrash, WhatIsNoItemOrTooLongForTheBinIsRefused)
{
    WindowsTrash trash;
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    ASSERT_TRUE(writeWindowsFile(dir.file("kept.txt"), "kept"));
    for (const std::string& path : {std::string(), std::string("kept.txt"), std::string("C:\\"),
                                    dir.file("missing"), dir.file(".."), dir.path() + "\\.\\"})
    {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(trash.moveToTrash(path, error));
        EXPECT_FALSE(error.empty());
    }

    // The shell takes no path past MAX_PATH: refused before it is asked.
    std::string folder = dir.path();
    for (int level = 0; level < 5; ++level)
    {
        folder += "\\" + std::string(60, static_cast<char>('a' + level));
        ASSERT_TRUE(fs.createFolder(folder));
    }
    const std::string deep = folder + "\\deep.txt";
    ASSERT_TRUE(writeWindowsFile(deep, "deep"));
    std::string error;
    EXPECT_FALSE(trash.moveToTrash(deep, error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
    EXPECT_EQ(readWindowsFile(deep), "deep");
    EXPECT_EQ(readWindowsFile(dir.file("kept.txt")), "kept");
}

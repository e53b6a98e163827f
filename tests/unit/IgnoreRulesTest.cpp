#include "local/IgnoreRules.h"

#include <gtest/gtest.h>

#include <string>

using Nobrel::Sync::IgnoreRules;

// A folder the server deleted goes only when what is left in it holds nothing
// of the user's: each name here is either disposable or keeps the folder.
TEST(IgnoreRulesTest, OnlyWhatTheScanNeverSendsAndCanBeMadeAgainIsDisposable)
{
    const struct
    {
        std::string name;
        bool disposable;
    } cases[] = {
        {"Thumbs.db", true},
        {"thumbs.db", true},
        {"desktop.ini", true},
        {"~$report.docx", true},
        {"draft.tmp", true},
        {".DS_Store", true},
        {".~nobrel-4f2a.tmp", true},
        {"nobrel.db-journal", true},
        // The only copies of the user's work: never uploaded, so never thrown away.
        {"plan(Conflict_pc1 2026-01-02 10-00-00).txt", false},
        {"~plan(Conflict_pc1).tmp", false},
        {".bashrc", false},
        {".notes.tmp", false},
        {".~nobrel-4f2a", false},
        {"report.docx", false},
        {"Report.TMP", false},
        {"THUMBS.DB", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IgnoreRules::isDisposable(c.name), c.disposable);
        // Whatever may go with a folder was never sent by the scan: otherwise
        // the server would hold a file this computer throws away unasked.
        if (c.disposable)
        {
            EXPECT_TRUE(IgnoreRules::isIgnoredName(c.name) || c.name.front() == '.');
        }
    }
}

TEST(IgnoreRulesTest, LeftOutOnPurposeIsNotANameToChange)
{
    EXPECT_TRUE(IgnoreRules::isIgnoredOnPurpose("~lock.docx"));
    EXPECT_TRUE(IgnoreRules::isIgnoredOnPurpose(".cache"));
    EXPECT_TRUE(IgnoreRules::isIgnoredOnPurpose("a(Conflict_pc1).txt"));
    EXPECT_FALSE(IgnoreRules::isIgnoredOnPurpose("a:b.txt"));
    EXPECT_TRUE(IgnoreRules::isIgnoredName("a:b.txt"));
    EXPECT_TRUE(IgnoreRules::isIgnoredName(".nobrelsync"));
}

/*
 * Pins down which names and paths stay on this computer, as tables that pair each with the answer
 * it must get. Single names go to static checks that need no object. Whole paths go to a rule set
 * built from pattern text, a pattern file or unchecked folders, which is then asked about each
 * path with a flag saying whether it is a folder. The last tests compare one rule set with another
 * and reload a set from disk, where a failed read must leave the earlier rules in place.
 */
#include "local/IgnoreRules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using Nobrel::Sync::IgnoreRules;

// A folder the server deleted goes only when what is left in it holds nothing
// of the user's: each name here is either disposable or keeps the folder.
TEST(IgnoreRulesTest, OnlyWhatTheScanNeverSendsAndCanBeMadeAgainIsDisposable)
{
    // Spelling counts, and so does the order of the checks. "draft.tmp" may go but "Report.TMP"
    // keeps the folder, and "THUMBS.DB" is not taken for "Thumbs.db". A leading dot outweighs the
    // ".tmp" ending, so ".notes.tmp" stays, while ".~nobrel-4f2a.tmp" goes because it has both the
    // prefix and the ending. A conflict mark outweighs a leading "~" and ".tmp" together.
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
            // front() needs a name that is not empty, so an empty row must not be marked
            // disposable. A leading dot is accepted here without asking isIgnoredName.
            EXPECT_TRUE(IgnoreRules::isIgnoredName(c.name) || c.name.front() == '.');
        }
    }
}

TEST(IgnoreRulesTest, LeftOutOnPurposeIsNotANameToChange)
{
    EXPECT_TRUE(IgnoreRules::isIgnoredOnPurpose("~lock.docx"));
    EXPECT_TRUE(IgnoreRules::isIgnoredOnPurpose(".cache"));
    EXPECT_TRUE(IgnoreRules::isIgnoredOnPurpose("a(Conflict_pc1).txt"));
    // The colon splits the two checks: the name is ignored, as the next line shows, but not on
    // purpose. Windows does not allow a colon in a file name. Were both checks to agree here, a
    // name that needs changing could not be told from one left out by choice.
    EXPECT_FALSE(IgnoreRules::isIgnoredOnPurpose("a:b.txt"));
    EXPECT_TRUE(IgnoreRules::isIgnoredName("a:b.txt"));
    EXPECT_TRUE(IgnoreRules::isIgnoredName(".nobrelsync"));
}

TEST(IgnoreRulesTest, PatternsKeepPathsLocalAsGitWould)
{
    // The rows below share this one text, so a new pattern here can change the answer for any of
    // them, and its place in the list matters. "src/keep.o" first matches "*.o" and then
    // "!keep.o", and the later match lets it through. The backslash before "#" makes that line a
    // pattern instead of a comment, and the blanks after "trailing.txt" are not part of its name.
    const IgnoreRules rules = IgnoreRules::fromText("# build output\n"
                                                    "build/\n"
                                                    "*.o\n"
                                                    "!keep.o\n"
                                                    "node_modules/\n"
                                                    "/top.log\n"
                                                    "docs/*.pdf\n"
                                                    "cache/**\n"
                                                    "a/**/z\n"
                                                    "report[0-9].txt\n"
                                                    "\\#notes\n"
                                                    "trailing.txt   \n"
                                                    "\r\n"
                                                    "x?y\n");
    const struct
    {
        const char* path;
        // Describes the last name in the path; the names before it count as folders anyway. That
        // is why "src/build/out.bin" is excluded by "build/" with this flag false, while a plain
        // file called "build" is not.
        bool folder;
        bool excluded;
    } cases[] = {
        {"build", true, true},
        {"build", false, false}, // "build/" names folders only
        {"src/build/out.bin", false, true},
        {"main.o", false, true},
        {"src\\deep\\main.o", false, true},
        {"keep.o", false, false},
        {"src/keep.o", false, false},
        {"build/keep.o", false, true}, // inside an excluded folder: no way back
        {"web/node_modules/pkg/index.js", false, true},
        {"top.log", false, true},
        {"sub/top.log", false, false}, // anchored to the root
        {"docs/a.pdf", false, true},
        {"docs/old/a.pdf", false, false}, // "*" stays within a name
        {"cache", true, false},           // "cache/**" is what lies inside
        {"cache/x/y", false, true},
        {"a/z", false, true},
        {"a/b/c/z", false, true},
        {"report7.txt", false, true},
        {"reportX.txt", false, false},
        {"#notes", false, true},
        {"trailing.txt", false, true},
        {"xAy", false, true},
        {"x/y", false, false},
        {"main.c", false, false},
        {"", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.path) + (c.folder ? " (folder)" : ""));
        EXPECT_EQ(rules.isExcluded(c.path, c.folder), c.excluded);
    }
}

TEST(IgnoreRulesTest, ALastMatchDecidesAndEmptyOrHostileTextsAreHarmless)
{
    // Both patterns match "a.log" in each text and just their order differs: ending on the
    // negation keeps the file in, ending on the plain pattern shuts it out.
    EXPECT_FALSE(IgnoreRules::fromText("*.log\n!*.log\n").isExcluded("a.log", false));
    EXPECT_TRUE(IgnoreRules::fromText("!*.log\n*.log\n").isExcluded("a.log", false));
    EXPECT_TRUE(IgnoreRules().empty());
    // A lone "/" or "!" has no name left once its mark is taken off, so it counts for as little as
    // a blank line or a comment.
    EXPECT_TRUE(IgnoreRules::fromText("\n# only a comment\n   \n/\n!\n").empty());
    // An unclosed class is an ordinary character.
    EXPECT_TRUE(IgnoreRules::fromText("a[b\n").isExcluded("a[b", false));
    // Over-long lines are dropped and the pattern count is bounded.
    std::string many(IgnoreRules::MAX_PATTERN_BYTES + 1, 'x');
    many += "\n";
    // Offers ten patterns more than the limit, from p0 up to MAX_PATTERNS + 9.
    for (std::size_t i = 0; i < IgnoreRules::MAX_PATTERNS + 10; ++i)
        many += "p" + std::to_string(i) + "\n";
    const IgnoreRules bounded = IgnoreRules::fromText(many);
    // The full count is reached although the first line was dropped, so an over-long line uses up
    // no place. The earliest patterns win: p0 is in force, while MAX_PATTERNS + 5 was offered but
    // came too late.
    EXPECT_EQ(bounded.patternTexts().size(), IgnoreRules::MAX_PATTERNS);
    EXPECT_FALSE(bounded.isExcluded(std::string(IgnoreRules::MAX_PATTERN_BYTES + 1, 'x'), false));
    EXPECT_TRUE(bounded.isExcluded("p0", false));
    EXPECT_FALSE(bounded.isExcluded("p" + std::to_string(IgnoreRules::MAX_PATTERNS + 5), false));
}

TEST(IgnoreRulesTest, UncheckedFoldersKeepEverythingInsideThemWhateverThePatternsSay)
{
    // The negation is there to be overruled: "Photos/2019/deep/b.keep" matches it and still stays
    // excluded, because its folder is unchecked.
    IgnoreRules rules = IgnoreRules::fromText("!*.keep\n");
    EXPECT_TRUE(rules.addUncheckedFolder("/Photos/2019/"));
    EXPECT_TRUE(rules.addUncheckedFolder("Music\\Live"));
    // Refused are paths with no name left in them and paths with "." or ".." steps. "a/../b" would
    // end up inside the root and is turned down all the same, as the steps are not resolved.
    for (const char* refused : {"", "/", ".", "a/../b", "..\\x"})
        EXPECT_FALSE(rules.addUncheckedFolder(refused)) << refused;
    // Folders are held with forward slashes and no slash at either end. Music comes first although
    // it was added second.
    EXPECT_EQ(rules.uncheckedFolders(), (std::vector<std::string>{"Music/Live", "Photos/2019"}));
    const struct
    {
        // Whole names are compared, not leading text: "Photos\2019b" is outside "Photos/2019", and
        // the parent "Photos" stays in. Case counts too, so "music\live" is another folder.
        const char* path;
        bool folder;
        bool excluded;
    } cases[] = {
        {"\\Photos\\2019", true, true},
        {"\\Photos\\2019\\a.jpg", false, true},
        {"Photos/2019/deep/b.keep", false, true},
        {"\\Photos\\2019b", true, false},
        {"\\Photos", true, false},
        {"\\Music\\Live\\x.mp3", false, true},
        {"\\music\\live\\x.mp3", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rules.isExcluded(c.path, c.folder), c.excluded);
    }
}

// Rules that only keep more local may be taken up at once; anything else may
// bring a path back, whose records must then be matched afresh.
TEST(IgnoreRulesTest, OnlyAddedPatternsAndFoldersCountAsKeepingMore)
{
    const auto rules = [](const char* patterns, std::vector<std::string> folders) {
        IgnoreRules made = IgnoreRules::fromText(patterns);
        for (const std::string& folder : folders)
            made.addUncheckedFolder(folder);
        return made;
    };
    const struct
    {
        const char* name;
        IgnoreRules before;
        IgnoreRules after;
        // Holding every old pattern is not enough. "*.o" survives when "!main.o" is added, yet
        // main.o would come back, so the answer is false. A negation present on both sides does no
        // harm, and new plain patterns may stand between old ones as long as the old order is
        // kept.
        bool keepsMore;
    } cases[] = {
        {"none to some", rules("", {}), rules("build/\n*.o\n", {"Photos"}), true},
        {"unchanged", rules("build/\n!keep.o\n", {"A"}), rules("build/\n!keep.o\n", {"A"}), true},
        {"a pattern added between", rules("a\nc\n", {}), rules("a\nb\nc\n", {}), true},
        {"a folder added", rules("", {"A"}), rules("", {"A", "B"}), true},
        {"a pattern removed", rules("a\nb\n", {}), rules("a\n", {}), false},
        {"a negation added", rules("*.o\n", {}), rules("*.o\n!main.o\n", {}), false},
        {"patterns reordered", rules("a\n!b\n", {}), rules("!b\na\n", {}), false},
        {"a folder checked again", rules("", {"A", "B"}), rules("", {"A"}), false},
        {"some to none", rules("x\n", {"A"}), rules("", {}), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The newer set is the one asked; swapping the two would turn "none to some" into its
        // opposite.
        EXPECT_EQ(c.after.excludesAtLeast(c.before), c.keepsMore);
    }
    // "/A/" is stored as "A", so equality compares the tidied folders, and the next line shows
    // that folders count as well as patterns.
    EXPECT_TRUE(rules("a\n", {"A"}) == rules("a\n", {"/A/"}));
    EXPECT_FALSE(rules("a\n", {"A"}) == rules("a\n", {}));
}

TEST(IgnoreRulesTest, APatternFileThatCannotBeReadLeavesTheRulesAsTheyWere)
{
    // The process number keeps test processes running at the same time out of each other's folder;
    // what an earlier process with the same number left is removed next.
    const std::string root = ::testing::TempDir() + "ignore-load-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // Starts with a pattern so that an empty set after loading proves the old rules were replaced.
    // A missing file counts as a successful load of nothing.
    IgnoreRules rules = IgnoreRules::fromText("keep\n");
    ASSERT_TRUE(IgnoreRules::load(root, rules));
    EXPECT_TRUE(rules.empty()) << "no file: no patterns";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load reads the file.
    std::ofstream(root + "/" + IgnoreRules::FILE_NAME) << "build/\n*.o\n";
    ASSERT_TRUE(IgnoreRules::load(root, rules));
    EXPECT_EQ(rules.patternTexts(), (std::vector<std::string>{"build/", "*.o"}));
    // Only where taking the permissions makes the file unreadable (not for root,
    // not where permission bits are not the system's own).
    std::filesystem::permissions(root + "/" + IgnoreRules::FILE_NAME, std::filesystem::perms::none);
    if (!std::ifstream(root + "/" + IgnoreRules::FILE_NAME))
    {
        EXPECT_FALSE(IgnoreRules::load(root, rules));
        // The two patterns are those of the previous load: a failed read must not empty the set,
        // or files kept local so far would count as ones to send.
        EXPECT_EQ(rules.patternTexts().size(), 2U);
    }
    // Windows removes no read-only file.
    std::filesystem::permissions(root + "/" + IgnoreRules::FILE_NAME, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root);
}

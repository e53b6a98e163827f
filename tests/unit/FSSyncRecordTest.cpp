/*
 * Checks how a sync record is stored as a row and as raw bytes, and how its times, slashes and
 * attributes convert to and from what the platform reports. Records go out through save or
 * toRawData and come back through fromRawData, which throws on input it cannot accept. Two records
 * count as having the same time when they differ by less than one second, which is tested first on
 * plain numbers and then on a real file in a temporary folder.
 */
#include "local/FSSyncRecord.h"

#include "platform/Platform.h"
#include "support/Exception.h"
#include "support/Util.h"
#include "support/VariantRow.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

using namespace Nobrel::Sync;
using Nobrel::Data::VariantRow;

TEST(FSSyncRecord, DefaultRecordSerialisesTypeMinusOne)
{
    FSSyncRecord r;
    EXPECT_EQ(r.getType(), -1);
    EXPECT_EQ(r.getSize(), 0);
    VariantRow row;
    r.save(row);
    EXPECT_EQ(row["FSTYPE"].getInt(), -1);
}

TEST(FSSyncRecord, PathsTravelWithForwardSlashesAndComeBackWithBackslashes)
{
    // The id is made from the forward-slash path, while parent and full path are handed over with
    // backslashes, the form the getters return.
    FSSyncRecord r(Nobrel::Util::createUUIDFromString("a/b/c.txt"), 1, "c.txt", "a\\b", "a\\b\\c.txt", 12,
                   toRecordTime(1'000'000), "x,", "", "PC1");
    r.setUpdated(3, "peer");
    VariantRow row;
    r.save(row);
    EXPECT_EQ(row["FSFULLPATH"].getString(), "a/b/c.txt");
    EXPECT_EQ(row["FSPARENT"].getString(), "a/b");

    FSSyncRecord back;
    back.fromRawData(r.toRawData());
    EXPECT_EQ(back.getFullPath(), "a\\b\\c.txt");
    EXPECT_EQ(back.getParent(), "a\\b");
    EXPECT_EQ(back.getName(), "c.txt");
    EXPECT_EQ(back.getSize(), 12);
    EXPECT_EQ(back.getModified(), r.getModified());
    EXPECT_EQ(back.getAttribs(), "x,");
    EXPECT_EQ(back.getFriendly(), "PC1");
    EXPECT_EQ(back.getId(), r.getId());
    EXPECT_EQ(back.getUpdatedVersion(), 3);
}

TEST(FSSyncRecord, TopLevelEntryHasEmptyParent)
{
    FSSyncRecord r(Nobrel::Util::createUUIDFromString("top.txt"), 1, "top.txt", "", "top.txt", 0, 0, "", "", "");
    VariantRow row;
    r.save(row);
    EXPECT_EQ(row["FSPARENT"].getString(), "");
}

TEST(FSSyncRecord, SamePathSameId)
{
    EXPECT_EQ(Nobrel::Util::createUUIDFromString("docs/plan.txt"), Nobrel::Util::createUUIDFromString("docs/plan.txt"));
    // Ids are case sensitive, so names that differ only in case are two separate entries.
    EXPECT_NE(Nobrel::Util::createUUIDFromString("docs/plan.txt"), Nobrel::Util::createUUIDFromString("docs/Plan.txt"));
}

TEST(FSSyncRecord, MalformedBytesAreRefused)
{
    FSSyncRecord r(Nobrel::Util::createUUIDFromString("a"), 1, "a", "", "a", 1, 1, "", "", "");
    r.setUpdated(1, "p");
    auto bytes = r.toRawData();
    FSSyncRecord back;
    // An empty buffer, an early break and a missing last byte must each throw, so the length is
    // checked up to the very end.
    for (std::size_t cut : {std::size_t(0), std::size_t(10), bytes->getTotalBytes() - 1})
    {
        auto part = std::make_shared<Nobrel::Data::RawData>(bytes->getRawData(), cut);
        EXPECT_THROW(back.fromRawData(part), Nobrel::Exception) << cut;
    }
    // A row that lacks the file-system fields is not a record either.
    VariantRow row;
    row["FSTYPE"] = Nobrel::Data::VariantField(std::int32_t(1));
    // The buffer is sized from the row itself, so the write succeeds and the throw can only come
    // from the absent fields.
    auto data = std::make_shared<Nobrel::Data::RawData>(row.getSize());
    ASSERT_TRUE(row.write(*data));
    EXPECT_THROW(back.fromRawData(data), Nobrel::Exception);
}

TEST(FSSyncRecord, CopyKeepsBaseAndFields)
{
    FSSyncRecord r(Nobrel::Util::createUUIDFromString("a"), 0, "a", "", "a", 0, 0, "", "f", "PC");
    r.setUpdated(5, "p");
    r.setCreated(2, "q");
    r.setDeleted(true);
    auto copy = asFSSyncRecord(r.clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getType(), 0);
    EXPECT_EQ(copy->getFlags(), "f");
    EXPECT_EQ(copy->getCreatedPeer(), "q");
    EXPECT_TRUE(copy->isDeleted());
    // A plain base record gives null, so a caller has to test the result of the cast before using
    // it.
    EXPECT_FALSE(asFSSyncRecord(std::make_shared<Nobrel::DataSync::DataSyncRecord>()));
}

TEST(FSSyncRecord, TimesMatchWithinOneSecond)
{
    const std::int64_t t = toRecordTime(1'600'000'000'000'000);
    struct Case
    {
        std::int64_t delta;
        bool match;
    };
    // Ten million units make one second and the bound is exclusive on both sides. The 2^40 case
    // catches a difference cut down to 32 bits, which would become 0 and match.
    const Case cases[] = {{0, true}, {5'000'000, true}, {-5'000'000, true}, {9'999'999, true},
                          {10'000'000, false}, {-10'000'000, false}, {INT64_C(1) << 40, false}};
    for (const auto& c : cases)
        EXPECT_EQ(timesMatch(t, t + c.delta), c.match) << c.delta;
}

TEST(FSSyncRecord, TimeUnitIsHundredNanosecondsSince1582)
{
    // The offset is the number of 100 ns units from 15 October 1582, the epoch of time-based
    // UUIDs, to 1970. One microsecond adds 10 units, so the way back to microseconds loses
    // nothing.
    EXPECT_EQ(toRecordTime(0), 122192928000000000LL);
    EXPECT_EQ(toRecordTime(1), 122192928000000010LL);
    EXPECT_EQ(toUnixMicros(toRecordTime(1'364'738'709'123'456)), 1'364'738'709'123'456);
}

TEST(FSSyncRecord, FileChangeTestUsesSizeAndTime)
{
    Nobrel::Test::TempDir dir;
    std::string path = dir.file("f.txt");
    Nobrel::Test::writeFile(path, "hello");
    auto& platform = Nobrel::Platform::Platform::instance();
    // The time is set explicitly, since the gap between two real writes would depend on the
    // machine.
    ASSERT_TRUE(platform.setModifiedTime(path, 1'600'000'000'000'000));
    std::int64_t recorded = 0;
    ASSERT_TRUE(fileModifiedTime(path, recorded));
    EXPECT_EQ(recorded, toRecordTime(1'600'000'000'000'000));

    ASSERT_TRUE(platform.setModifiedTime(path, 1'600'000'000'500'000)); // half a second later
    std::int64_t now = 0;
    ASSERT_TRUE(fileModifiedTime(path, now));
    EXPECT_TRUE(timesMatch(recorded, now));
    ASSERT_TRUE(platform.setModifiedTime(path, 1'600'000'001'000'000)); // a full second later
    // Exactly 1'000'000 microseconds become 10'000'000 units, the first difference that no longer
    // matches.
    ASSERT_TRUE(fileModifiedTime(path, now));
    EXPECT_FALSE(timesMatch(recorded, now));
}

TEST(FSSyncRecord, ApplyAttribsMarksExecutableOnlyForTokenX)
{
    Nobrel::Test::TempDir dir;
    struct Case
    {
        const char* attribs;
        bool executable;
    };
    // Tokens are compared whole and by case. The last one needs no comma after it, and others may
    // stand before it.
    const Case cases[] = {{"x,", true}, {"x", true}, {"r,x,", true}, {"", false}, {"xx,", false}, {"X,", false}};
    // Only where files carry an execute bit (not on Windows): elsewhere no
    // token makes one.
    Nobrel::Platform::Platform& platform = Nobrel::Platform::Platform::instance();
    const std::string probe = dir.file("probe");
    Nobrel::Test::writeFile(probe, "");
    // Setting the bit and reading it back tells whether this file system keeps it. If not, the
    // expected result is empty for every case.
    const bool executableBits = platform.setExecutable(probe) && platform.isExecutable(probe);
    int n = 0;
    for (const auto& c : cases)
    {
        std::string path = dir.file("f" + std::to_string(n++));
        Nobrel::Test::writeFile(path, "#!/bin/sh\n");
        // The file starts without an execute bit, whatever the umask, so one found afterwards can
        // only come from applyAttribs.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
        applyAttribs(c.attribs, path);
        EXPECT_EQ(attribsFromFile(path), c.executable && executableBits ? "x," : "") << c.attribs;
    }
}

TEST(FSSyncRecord, SlashConversionsAreWholeStringReplacements)
{
    EXPECT_EQ(toForwardSlashes("a\\b\\c"), "a/b/c");
    EXPECT_EQ(toBackslashes("a/b/c"), "a\\b\\c");
    EXPECT_EQ(toForwardSlashes(""), "");
    // The backslash already there is kept as it is, not doubled, and the slash becomes the second
    // one.
    EXPECT_EQ(toBackslashes("\\/"), "\\\\");
}

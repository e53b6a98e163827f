/*
 * Checks that stream positions beyond 2 GiB are reached by a rewind followed by limited relative
 * steps, and that a part source streams a file from a given offset. A fake stream buffer records
 * the exact seeks for calculated cases, without any file. A sparse file then confirms the same on
 * disk, where writing, reading and the part source must all agree on one offset.
 */
#include "net/LargeFileSeek.h"
#include "net/OffsetFilePartSource.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <streambuf>
#include <vector>

using Nobrel::Test::TempDir;

namespace {

/// A stream buffer that only records the seeks asked of it.
class SeekRecorder : public std::streambuf
{
public:
    struct Seek
    {
        std::int64_t offset;
        std::ios::seekdir dir;
        // Lets googletest compare whole vectors of seeks, order included.
        bool operator==(const Seek&) const = default;
    };
    std::vector<Seek> seeks;

protected:
    // Only relative and origin-based seeks succeed here. A one-argument seekg(pos) would reach the
    // base class's seekpos(), which fails, so the tested functions must pass a direction.
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override
    {
        seeks.push_back({static_cast<std::int64_t>(off), dir});
        if (dir == std::ios::beg)
            _pos = off;
        else if (dir == std::ios::cur)
            _pos += off;
        return pos_type(_pos);
    }

private:
    off_type _pos = 0;
};

// One byte less than 2 GiB, the largest signed 32-bit value. Being 64 bits wide itself, it keeps 3
// * kStep from overflowing.
constexpr std::int64_t kStep = 2147483647;

TEST(LargeFileSeekTest, OffsetsAreReachedInStepsOfAtMostTwoGiB)
{
    // The cases sit around the step limit: kStep fits in one step, kStep + 1 needs a second step
    // of 1, and 3 GiB splits into kStep and 1073741825.
    const struct
    {
        std::int64_t offset;
        std::vector<std::int64_t> steps;
    } cases[] = {
        {0, {}},
        {1000, {1000}},
        {kStep, {kStep}},
        {kStep + 1, {kStep, 1}},
        {3LL << 30, {kStep, (3LL << 30) - kStep}},
        {3 * kStep + 5, {kStep, kStep, kStep, 5}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.offset);
        // Each call rewinds to 0 first, so the result does not depend on the old position; offset
        // 0 needs nothing more.
        std::vector<SeekRecorder::Seek> expected{{0, std::ios::beg}};
        for (std::int64_t step : c.steps)
            expected.push_back({step, std::ios::cur});

        SeekRecorder outBuffer;
        std::ostream out(&outBuffer);
        out.setstate(std::ios::failbit); // a stale error is cleared first
        EXPECT_TRUE(Nobrel::nobrelcbfs_largeFileSeekgOut(out, c.offset));
        EXPECT_EQ(outBuffer.seeks, expected);

        SeekRecorder inBuffer;
        std::istream in(&inBuffer);
        // With failbit still set, seekg() would do nothing and no seek would be recorded.
        in.setstate(std::ios::eofbit | std::ios::failbit);
        EXPECT_TRUE(Nobrel::nobrelcbfs_largeFileSeekg(in, c.offset));
        EXPECT_EQ(inBuffer.seeks, expected);
    }
}

TEST(LargeFileSeekTest, ANegativeOffsetOrAFailingStreamGivesFalse)
{
    // This buffer accepts seeks, so false can come only from the negative offset; the unopened
    // files below fail at the seek itself.
    SeekRecorder buffer;
    std::ostream out(&buffer);
    EXPECT_FALSE(Nobrel::nobrelcbfs_largeFileSeekgOut(out, -1));
    std::istream in(&buffer);
    EXPECT_FALSE(Nobrel::nobrelcbfs_largeFileSeekg(in, -5));

    std::ofstream closed;
    EXPECT_FALSE(Nobrel::nobrelcbfs_largeFileSeekgOut(closed, 10));
    std::ifstream closedIn;
    EXPECT_FALSE(Nobrel::nobrelcbfs_largeFileSeekg(closedIn, 10));
}

TEST(LargeFileSeekTest, ARealFileIsWrittenAndReadBeyondThreeGiB)
{
    // A sparse file: only the two written bytes take space.
    TempDir dir;
    const std::string path = dir.file("big.bin");
    const std::int64_t offset = (3LL << 30) + 7;
    {
        // The scope closes the file, which flushes 'z' to disk before it is read.
        std::ofstream out(path, std::ios::binary);
        out.put('a');
        ASSERT_TRUE(Nobrel::nobrelcbfs_largeFileSeekgOut(out, offset));
        out.put('z');
        ASSERT_TRUE(out.good());
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(Nobrel::nobrelcbfs_largeFileSeekg(in, offset));
    EXPECT_EQ(in.get(), 'z');
    ASSERT_TRUE(Nobrel::nobrelcbfs_largeFileSeekg(in, 0));
    EXPECT_EQ(in.get(), 'a');

    Nobrel::OffsetFilePartSource part(path, offset);
    EXPECT_EQ(part.stream().get(), 'z');
    // The byte at the offset is the file's last, so the end must follow directly.
    EXPECT_EQ(part.stream().get(), EOF);
}

// ---------------------------------------------------------------------------
// OffsetFilePartSource

TEST(OffsetFilePartSourceTest, StreamsTheFileFromTheOffset)
{
    TempDir dir;
    Nobrel::Test::writeFile(dir.file("notes.txt"), "0123456789");
    Nobrel::OffsetFilePartSource part(dir.file("notes.txt"), 4);
    EXPECT_EQ(part.filename(), "notes.txt");
    EXPECT_EQ(part.mediaType(), "application/octet-stream");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string rest((std::istreambuf_iterator<char>(part.stream())), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "456789");
}

TEST(OffsetFilePartSourceTest, AMissingFileIsAPocoErrorABadOffsetIsNot)
{
    TempDir dir;
    EXPECT_THROW(Nobrel::OffsetFilePartSource(dir.file("missing"), 0), Poco::FileException);

    Nobrel::Test::writeFile(dir.file("a.txt"), "abc");
    // Googletest's EXPECT_THROW cannot check the message, hence the explicit catches. The Poco one
    // comes first to tell the two error kinds apart.
    try
    {
        Nobrel::OffsetFilePartSource part(dir.file("a.txt"), -2);
        FAIL() << "no exception";
    }
    catch (const Poco::Exception&)
    {
        FAIL() << "a Poco exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), dir.file("a.txt"));
    }
}

} // namespace

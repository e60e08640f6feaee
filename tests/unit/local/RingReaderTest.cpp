#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "plugin/VodedeRingReader.h"

using corvane::VodedeRingReader;

namespace
{
// A stereo ring of 8 frames whose slot s holds (100 + s, 200 + s), and its write position.
struct SmallRing
{
    std::atomic<uint64_t> writePos { 0 };
    std::array<float, 16> data {};

    SmallRing()
    {
        for (size_t s = 0; s < 8; ++s)
        {
            data[2 * s] = 100.0f + s;
            data[2 * s + 1] = 200.0f + s;
        }
    }

    // A reader whose read position is `readPos`, with the writer then moved on to `written`.
    VodedeRingReader readerAt (uint64_t readPos, uint64_t written, uint32_t frames = 8)
    {
        writePos = readPos;
        VodedeRingReader reader (&writePos, data.data(), frames, 2);
        writePos = written;
        return reader;
    }
};
} // namespace

TEST (LocalRing, FormatSizes)
{
    EXPECT_EQ (corvane::vodedeShmBytes (16, 2), 192u);
    EXPECT_EQ (corvane::vodedeShmBytes (0, 2), 64u);
    EXPECT_EQ (corvane::vodedeShmBytes (0x80000000u, 2), 64u + 0x400000000ull);
    EXPECT_EQ (corvane::vodedeRingByteOffset(), 64u);
}

TEST (LocalRing, ReadsWrapAroundTheRingEnd)
{
    SmallRing ring;
    auto reader = ring.readerAt (6, 13);
    EXPECT_EQ (reader.available(), 7u);
    EXPECT_FALSE (reader.overrun());

    std::vector<float> out (10, -1.0f);
    ASSERT_EQ (reader.read (out.data(), 5), 5u);
    // Frames 6 and 7 from slots 6 and 7, then frames 8, 9 and 10 from slots 0, 1 and 2.
    const std::vector<float> expected { 106, 206, 107, 207, 100, 200, 101, 201, 102, 202 };
    EXPECT_EQ (out, expected);
    EXPECT_EQ (reader.available(), 2u); // read position 11

    std::vector<float> more (8, -1.0f);
    EXPECT_EQ (reader.read (more.data(), 4), 2u);
    EXPECT_EQ (more[0], 103.0f);
    EXPECT_EQ (more[4], -1.0f);
    EXPECT_EQ (reader.read (more.data(), 4), 0u);
}

TEST (LocalRing, OverrunAndResync)
{
    SmallRing ring;

    auto reader = ring.readerAt (10, 20);
    EXPECT_EQ (reader.available(), 10u);
    EXPECT_TRUE (reader.overrun());
    reader.resyncToLatest (3);
    EXPECT_EQ (reader.available(), 3u); // read position 17
    EXPECT_FALSE (reader.overrun());
    reader.resyncToLatest (100); // at most the capacity behind
    EXPECT_EQ (reader.available(), 8u);
    EXPECT_FALSE (reader.overrun()); // exactly a ring waiting is no overrun

    auto early = ring.readerAt (0, 2);
    early.resyncToLatest (3); // never below frame 0
    EXPECT_EQ (early.available(), 2u);
}

TEST (LocalRing, WriterBehindOrStillCopiesNothing)
{
    SmallRing ring;
    std::vector<float> out (16, -1.0f);

    auto fresh = ring.readerAt (500, 500);
    EXPECT_EQ (fresh.available(), 0u);
    EXPECT_EQ (fresh.read (out.data(), 4), 0u);

    // A writer that started counting again: nothing waits until it passes the read position.
    auto restarted = ring.readerAt (500, 3);
    EXPECT_EQ (restarted.available(), 0u);
    EXPECT_FALSE (restarted.overrun());
    EXPECT_EQ (restarted.read (out.data(), 4), 0u);

    auto some = ring.readerAt (0, 4);
    EXPECT_EQ (some.read (out.data(), 0), 0u);
    EXPECT_EQ (some.available(), 4u);

    auto noCapacity = ring.readerAt (0, 4, 0);
    EXPECT_EQ (noCapacity.read (out.data(), 4), 0u);
    EXPECT_EQ (out[0], -1.0f);
}

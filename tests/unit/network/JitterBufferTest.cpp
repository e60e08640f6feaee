#include <gtest/gtest.h>

#include <vector>

#include "net/VodedeJitterBuffer.h"

using corvane::VodedeJitterBuffer;

namespace
{
constexpr uint32_t kCap = 32768;
constexpr uint32_t kTarget = 2400;

// A packet whose samples name their frame (left = f, right = -f), so any frame read back can be
// checked against the index it should hold.
std::vector<float> framesFrom (uint64_t start, uint32_t frames)
{
    std::vector<float> s;
    for (uint64_t f = start; f < start + frames; ++f)
    {
        s.push_back (static_cast<float> (f));
        s.push_back (-static_cast<float> (f));
    }
    return s;
}

bool silent (const std::vector<float>& samples)
{
    for (float v : samples)
        if (v != 0.0f)
            return false;
    return true;
}

struct Buffer
{
    VodedeJitterBuffer jb { kCap, 2, kTarget };

    void push (uint64_t start, uint32_t frames) { jb.push (start, framesFrom (start, frames).data(), frames); }

    std::vector<float> pull (uint32_t frames, uint32_t* count = nullptr)
    {
        std::vector<float> out (frames * 2, 99.0f);
        const auto n = jb.pull (out.data(), frames);
        if (count != nullptr)
            *count = n;
        return out;
    }

    uint64_t head() const { return jb.readPosition() + jb.latencyFrames(); }
};
} // namespace

TEST (JitterBuffer, FirstPacketPrimesTargetBehindIt)
{
    struct Case
    {
        uint64_t start;
        uint64_t readPos, head;
    };
    for (const auto& c : { Case { 100000, 97600, 100252 }, Case { 1000, 0, 1252 }, Case { 2400, 0, 2652 } })
    {
        Buffer b;
        EXPECT_EQ (b.jb.latencyFrames(), 0u);
        b.push (c.start, 252);
        EXPECT_EQ (b.jb.readPosition(), c.readPos) << c.start;
        EXPECT_EQ (b.head(), c.head) << c.start;
    }

    // The frames before the first packet are counted silence, then the packet comes out.
    Buffer b;
    b.push (100000, 252);
    uint32_t n = 0;
    auto out = b.pull (2400, &n);
    EXPECT_EQ (n, 2400u);
    EXPECT_TRUE (silent (out));
    out = b.pull (252, &n);
    EXPECT_EQ (n, 252u);
    EXPECT_EQ (out[0], 100000.0f);
    EXPECT_EQ (out[503], -100251.0f);
}

TEST (JitterBuffer, EmptyPushChangesNothing)
{
    Buffer b;
    b.jb.push (5000, nullptr, 0);
    EXPECT_EQ (b.jb.readPosition(), 0u);
    EXPECT_EQ (b.jb.latencyFrames(), 0u);
    b.push (100000, 10); // still primes as a first packet
    EXPECT_EQ (b.jb.readPosition(), 97600u);
    b.jb.push (200000, nullptr, 0);
    EXPECT_EQ (b.head(), 100010u);
}

TEST (JitterBuffer, PushesLandByFrameIndex)
{
    Buffer b;
    b.push (100000, 252);
    b.pull (2400 + 100); // read position now 100100

    // Spanning the read position: only frames from it on are stored; the head moves on.
    b.push (100050, 252);
    EXPECT_EQ (b.head(), 100302u);
    auto out = b.pull (1);
    EXPECT_EQ (out[0], 100100.0f);

    // Reordered: a later packet first, then the earlier one fills its own slots.
    b.push (100554, 252);
    b.push (100302, 252);
    EXPECT_EQ (b.head(), 100806u);
    // Duplicate: same head, same samples.
    b.push (100302, 252);
    EXPECT_EQ (b.head(), 100806u);
    out = b.pull (100806 - 100101);
    for (uint64_t f = 100101; f < 100806; ++f)
        ASSERT_EQ (out[(f - 100101) * 2], static_cast<float> (f)) << f;

    // Late: wholly below the read position, nothing changes.
    b.push (100000, 252);
    EXPECT_EQ (b.jb.latencyFrames(), 0u);
    EXPECT_EQ (b.head(), 100806u);

    // Beyond the window: nothing stored, yet the head jumps past the capacity.
    b.push (b.jb.readPosition() + kCap, 10);
    EXPECT_GT (b.jb.latencyFrames(), kCap);
    uint32_t n = 0;
    out = b.pull (64, &n);
    EXPECT_EQ (n, 64u);
    EXPECT_TRUE (silent (out));
}

TEST (JitterBuffer, PullCountsOnlyTheFramesBelowTheHead)
{
    Buffer b;
    b.push (2300, 100); // read position 0, head 2400
    b.pull (2300);
    ASSERT_EQ (b.jb.latencyFrames(), 100u);

    uint32_t n = 0;
    auto out = b.pull (512, &n);
    EXPECT_EQ (n, 100u);
    EXPECT_EQ (out[0], 2300.0f);
    EXPECT_EQ (out[199], -2399.0f);
    for (size_t i = 200; i < out.size(); ++i)
        ASSERT_EQ (out[i], 0.0f);
    EXPECT_EQ (b.jb.readPosition(), 2300u + 512u);
    EXPECT_EQ (b.jb.latencyFrames(), 0u);

    out = b.pull (16, &n);
    EXPECT_EQ (n, 0u);
    EXPECT_TRUE (silent (out));
}

TEST (JitterBuffer, PulledSlotsReadAsSilenceOneCapacityLater)
{
    Buffer b;
    b.push (2400, 10); // read position 0, head 2410
    b.pull (2430);     // frames 2400..2409 read, their slots cleared
    // Frames one capacity later share those slots; only the ten after them arrive.
    b.push (2410 + kCap, 10);
    b.pull (2400 + kCap - 2430);
    uint32_t n = 0;
    auto out = b.pull (20, &n);
    EXPECT_EQ (n, 20u);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ (out[i * 2], i < 10 ? 0.0f : static_cast<float> (2400 + kCap + i)) << i;
}

TEST (JitterBuffer, ResyncPutsReadPositionTargetBehindHead)
{
    Buffer b;
    b.push (1000, 100); // head 1100
    b.jb.resync();
    EXPECT_EQ (b.jb.readPosition(), 0u);

    b.push (10000, 100); // head 10100, read position 0: resync moves forward
    b.jb.resync();
    EXPECT_EQ (b.jb.readPosition(), 7700u);
    EXPECT_EQ (b.jb.latencyFrames(), 2400u);

    b.pull (5000); // past the head: resync moves back
    EXPECT_EQ (b.jb.latencyFrames(), 0u);
    b.jb.resync();
    EXPECT_EQ (b.jb.readPosition(), 7700u);
    uint32_t n = 0;
    b.pull (2400, &n);
    EXPECT_EQ (n, 2400u);
}

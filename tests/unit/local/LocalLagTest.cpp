// How far the local reader stays behind the writer, and what the host hears when the blocks it
// sends, or the rig's clock, strain the ring: a rig and a host played against each other on a
// virtual clock, with the rig's counting pattern telling which frame each output frame holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "support/HostTiming.h"
#include "support/TestSupport.h"
#include "unit/local/LocalTestSupport.h"

using corvane::vodede::VodedePluginProcessor;
using A = corvane::vodede::VodedeProcessorTestAccess;

namespace
{
struct LagRun
{
    uint32_t ringFrames = 8192;
    int announced = 512; // the maximum block given to prepareToPlay
    int block = 512;     // the blocks the host sends
    double seconds = 5.0;
    double writerPpm = 0.0;      // the rig's clock against the host's
    uint32_t chunk = 64;         // frames the rig publishes at a time
    double writerLateness = 0.0; // seconds a chunk may come after it is due, at random
    // A host timing in place of even blocks of `block` asked for up to 1 ms late; then the maximum
    // given to prepareToPlay is the timing's largest block.
    std::optional<vodedetest::HostTiming::Pattern> timing;
    // Now and then a chunk 1-3 ms late: the share of chunks that are.
    double writerLateShare = 0.0;
    double settleSeconds = 0.0; // gaps and jumps are counted from here on (settledGaps, settledJumps)
};

// What the host heard, judged frame by frame.
struct Heard
{
    int64_t blocks = 0;
    int64_t firstLag = -1;                         // frames between the writer and the first frame played
    int64_t leadingSilence = 0;                    // silent frames before the first one played
    int64_t torn = 0;                              // not one frame's pair, or a frame the writer had not published
    int64_t outOfOrder = 0;                        // played frames that are not the one after the frame before
    int64_t fewestPerBlock = -1;                   // the fewest frames played in one block
    std::vector<std::pair<int64_t, int64_t>> gaps; // silences after the first frame: start, length
    int64_t settledGaps = 0;                       // gaps that start after the settling
    int64_t settledJumps = 0;                      // out of order after the settling
    double meanLag = 0.0;                          // frames behind the writer at a block's first frame
};

constexpr int64_t patternWrap = 1 << 20; // the counting pattern wraps at 2^20 frames
constexpr double rate = 48000.0;

int64_t framesBetween (uint64_t later, int64_t earlier)
{
    return ((static_cast<int64_t> (later % patternWrap) - earlier) % patternWrap + patternWrap) % patternWrap;
}

// The rig publishes a chunk whenever its clock has produced one (up to writerLateness after, or
// 1-3 ms after now and then); the host asks for each block at the moment its timing gives (even
// blocks up to 1 ms after they are due), on the processor's clock, while the rig is writing its
// next chunk (written, not yet published), so that a read of a slot being written shows as a
// frame the writer had not published.
Heard play (const LagRun& r)
{
    Heard heard;
    vodedetest::InProcessRig rig (r.ringFrames);
    if (! rig.started)
        return heard;
    VodedePluginProcessor p;
    std::optional<vodedetest::HostTiming> timing;
    if (r.timing)
        timing.emplace (*r.timing, rate);
    const int announced = timing ? timing->maxBlock() : r.announced;
    p.prepareToPlay (rate, announced);
    double now = 0.0;
    A::setHostClock (p, [&now] { return now; });

    std::mt19937 random (7);
    std::uniform_real_distribution<double> lateness (0.0, 0.001);
    std::uniform_real_distribution<double> writerLateness (0.0, r.writerLateness);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    const double chunkSeconds = r.chunk / (rate * (1.0 + r.writerPpm * 1e-6));
    const double blockSeconds = r.block / rate;

    // The rig has run a while; the ring opens just before the first block is due.
    rig.writer().write (48000);
    double nextChunk = 0.0005, chunkLate = 0.0;
    A::tick (p);

    juce::AudioBuffer<float> buffer (2, announced);
    juce::MidiBuffer midi;
    int64_t previous = -1, frame = 0, silenceFrom = -1;
    double lagSum = 0.0;
    const auto settledFrom = static_cast<int64_t> (r.settleSeconds * rate);

    double due = 0.0001;
    for (;; ++heard.blocks)
    {
        int frames = r.block;
        if (timing)
        {
            const auto b = timing->next();
            frames = b.frames;
            now = b.start;
        }
        else
        {
            now = due + lateness (random);
            due += blockSeconds;
        }
        if (now >= r.seconds)
            break;

        for (; nextChunk + chunkLate <= now; nextChunk += chunkSeconds)
        {
            rig.writer().write (r.chunk);
            chunkLate = r.writerLateShare > 0.0 && unit (random) < r.writerLateShare ? 0.001 + 0.002 * unit (random)
                                                                                     : writerLateness (random);
        }
        const auto published = rig.writer().writePosition();
        rig.writer().write (r.chunk);
        rig.writer().publish (published);

        buffer.setSize (2, frames, false, false, true);
        p.processBlock (buffer, midi);

        int64_t played = 0;
        for (int i = 0; i < frames; ++i, ++frame)
        {
            const float pair[] = { buffer.getSample (0, i), buffer.getSample (1, i) };
            if (pair[0] == 0.0f && pair[1] == 0.0f)
            {
                if (previous < 0)
                    ++heard.leadingSilence;
                else if (silenceFrom < 0)
                    silenceFrom = frame;
                continue;
            }

            ++played;
            const auto f = vodedetest::frameOf (pair);
            const auto behind = f < 0 ? 0 : framesBetween (published, f);
            if (behind < 1 || behind > r.ringFrames)
                ++heard.torn;
            if (heard.firstLag < 0)
                heard.firstLag = behind;
            if (played == 1)
                lagSum += static_cast<double> (behind);
            if (previous >= 0 && f != (previous + 1) % patternWrap)
            {
                ++heard.outOfOrder;
                heard.settledJumps += frame >= settledFrom ? 1 : 0;
            }
            if (silenceFrom >= 0)
            {
                heard.gaps.emplace_back (silenceFrom, frame - silenceFrom);
                heard.settledGaps += silenceFrom >= settledFrom ? 1 : 0;
            }
            silenceFrom = -1;
            previous = f;
        }
        heard.fewestPerBlock = heard.fewestPerBlock < 0 ? played : std::min (heard.fewestPerBlock, played);
    }
    heard.meanLag = heard.blocks > 0 ? lagSum / static_cast<double> (heard.blocks) : 0.0;
    if (silenceFrom >= 0)
    {
        heard.gaps.emplace_back (silenceFrom, frame - silenceFrom);
        heard.settledGaps += silenceFrom >= settledFrom ? 1 : 0;
    }
    return heard;
}
} // namespace

// The lag comes from the blocks the host really sends, with 15 ms as the floor, whatever maximum
// it announced; no ring is refused for that maximum, and blocks too long for the ring play what
// the ring can give.
TEST (LocalLag, FollowsTheBlocksTheHostSendsNotTheOneItAnnounces)
{
    struct Case
    {
        uint32_t ringFrames;
        int announced, block;
        int64_t lag;    // frames behind the writer where the first block starts
        int64_t played; // frames played in every block
    };
    const Case cases[] = {
        { 1024, 512, 512, 684, 512 },     // a third of what the block leaves free on each side
        { 8192, 8192, 512, 802, 512 },    // one block and 6 ms
        { 8192, 8192, 8192, 7616, 7616 }, // the ring less 6 ms twice over
        { 8192, 8000, 512, 802, 512 },    { 8192, 8191, 512, 802, 512 }, { 16384, 8192, 128, 720, 128 }, // 15 ms
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("ring " + std::to_string (c.ringFrames) + ", announced " + std::to_string (c.announced)
                      + ", blocks " + std::to_string (c.block));
        const auto heard = play ({ c.ringFrames, c.announced, c.block, 5.0, 0.0, 64, 0.0, std::nullopt });
        std::printf ("ring %5u, announced %4d, blocks %4d: lag %lld, fewest frames in a block %lld, gaps %zu, "
                     "torn %lld\n",
                     c.ringFrames, c.announced, c.block, (long long) heard.firstLag, (long long) heard.fewestPerBlock,
                     heard.gaps.size(), (long long) heard.torn);

        EXPECT_EQ (heard.leadingSilence, 0);
        EXPECT_EQ (heard.firstLag, c.lag);
        EXPECT_EQ (heard.fewestPerBlock, c.played);
        EXPECT_EQ (heard.torn, 0);
        if (c.played == c.block)
        {
            EXPECT_TRUE (heard.gaps.empty()) << heard.gaps.size() << " gaps";
            EXPECT_EQ (heard.outOfOrder, 0);
        }
    }
}

// A rig on a slower clock: the reader reaches the writer now and then. Each time it waits in
// silence until the lag has built up again, so the stream has one short gap per (slack ÷ drift)
// instead of a partial block on every block from then on, and no frame is lost or repeated.
TEST (LocalLag, SlowerRigCostsOneShortGapPerSlackItUsesUp)
{
    LagRun r;
    r.seconds = 30.0;
    r.writerPpm = -1000.0;
    r.writerLateness = 0.0005;
    const auto heard = play (r);

    const int64_t lag = 802;
    const double framesPerSecond = rate * 1000e-6;
    const double interval = (lag - r.block) / framesPerSecond; // seconds of drift the slack covers
    int64_t longest = 0;
    double closest = r.seconds;
    for (size_t g = 0; g < heard.gaps.size(); ++g)
    {
        longest = std::max (longest, heard.gaps[g].second);
        if (g > 0)
            closest = std::min (closest, (heard.gaps[g].first - heard.gaps[g - 1].first) / rate);
    }
    std::printf ("writer 1000 ppm slow, 30 s: %zu gaps, longest %lld frames, closest %.2f s apart (slack lasts "
                 "%.2f s), %lld out of order, %lld torn\n",
                 heard.gaps.size(), (long long) longest, closest, interval, (long long) heard.outOfOrder,
                 (long long) heard.torn);

    EXPECT_EQ (heard.leadingSilence, 0);
    EXPECT_GE (heard.gaps.size(), 1u); // the drift is real
    EXPECT_LE (static_cast<double> (heard.gaps.size()), std::ceil (r.seconds / interval));
    EXPECT_LE (longest, lag);
    // The rig's chunks and the host's lateness move the moment the reader meets the writer.
    EXPECT_GE (closest, interval - (r.chunk + 0.001 * rate) / framesPerSecond);
    EXPECT_EQ (heard.outOfOrder, 0);
    EXPECT_EQ (heard.torn, 0);
}

// The lag follows the blocks of the last few seconds: a reader lapped while the host still sends
// long blocks resumes one long block behind; once the host has sent only short ones for a few
// seconds, one short block behind.
TEST (LocalLag, ForgetsBlocksOlderThanAFewSeconds)
{
    vodedetest::InProcessRig rig (16384);
    ASSERT_TRUE (rig.started);
    VodedePluginProcessor p;
    p.prepareToPlay (rate, 4096);
    // A host on time: each block asked for as the clock reaches its end.
    double now = 0.0;
    A::setHostClock (p, [&now] { return now; });
    rig.writer().write (48000);
    A::tick (p);

    juce::MidiBuffer midi;
    const auto send = [&] (int block, int count)
    {
        juce::AudioBuffer<float> buffer (2, block);
        for (int i = 0; i < count; ++i)
        {
            rig.writer().write (static_cast<uint32_t> (block));
            now += block / rate;
            p.processBlock (buffer, midi);
        }
    };
    // Lapped: the first frame of the next 512-frame block lies this far behind the writer.
    const auto lagAfterLapping = [&]
    {
        rig.writer().write (3 * 16384);
        const auto written = rig.writer().writePosition();
        juce::AudioBuffer<float> buffer (2, 512);
        now += 512 / rate;
        p.processBlock (buffer, midi);
        const float pair[] = { buffer.getSample (0, 0), buffer.getSample (1, 0) };
        return framesBetween (written, vodedetest::frameOf (pair));
    };

    send (4096, 2);
    send (512, 90); // 1 s
    EXPECT_EQ (lagAfterLapping(), 4386);
    send (512, 470); // 5 s
    EXPECT_EQ (lagAfterLapping(), 802);
}

// Hosts ask for blocks as their audio engines run them: several back to back per device period,
// rendered ahead of time, now and then late and then caught up, of random sizes. On average they
// take frames in real time, so once the reader has learned the host's rhythm the stream plays
// without a gap or a skip. The rig writes in chunks of its own, now and then 1-3 ms late.
TEST (LocalLag, PlaysWithoutAGapWhateverTheHostsTiming)
{
    using T = vodedetest::HostTiming;
    const T::Pattern timings[] = {
        T::even (128),
        T::even (512),
        T::even (2048),
        T::bursts (3, 256),
        T::bursts (4, 512),
        T::bursts (8, 256),
        T::bursts (8, 128),
        T::bursts (16, 256),
        T::splitPeriod (2048, 4),
        T::splitPeriod (1024, 3),
        T::renderAhead (512, 0.1),
        T::renderAhead (512, 0.2),
        T::lateBlocks (512, 0.005, 0.030),
        T::randomSizes (64, 1024),
    };

    for (const auto& timing : timings)
    {
        const auto name = T (timing, rate).name();
        SCOPED_TRACE (name);
        LagRun r;
        r.ringFrames = 16384;
        r.seconds = 20.0;
        r.chunk = 128;
        r.writerLateShare = 0.02;
        r.settleSeconds = 1.0;
        r.timing = timing;
        const auto heard = play (r);
        std::printf ("%-32s gaps %3lld (from 1 s: %3lld), skips from 1 s %3lld, torn %lld, mean lag %.1f ms\n",
                     name.c_str(), (long long) heard.gaps.size(), (long long) heard.settledGaps,
                     (long long) heard.settledJumps, (long long) heard.torn, heard.meanLag / rate * 1000.0);

        EXPECT_EQ (heard.leadingSilence, 0);
        EXPECT_EQ (heard.settledGaps, 0);
        EXPECT_EQ (heard.settledJumps, 0);
        EXPECT_EQ (heard.torn, 0);
    }
}

// The lag's floor is 15 ms of the ring's own frames, whatever the host's rate: a 96 kHz ring in a
// 48 kHz host sits 1440 ring frames behind, not 720. Short even blocks need no more than the floor.
TEST (LocalLag, FloorIsFifteenMillisecondsOfRingFrames)
{
    for (const uint32_t ringRate : { 48000u, 44100u, 96000u })
    {
        SCOPED_TRACE (ringRate);
        vodedetest::InProcessRig rig (16384, ringRate);
        ASSERT_TRUE (rig.started);
        VodedePluginProcessor p;
        p.prepareToPlay (rate, 128);
        double now = 0.0;
        A::setHostClock (p, [&now] { return now; });
        rig.writer().write (ringRate);
        A::tick (p);
        ASSERT_TRUE (A::ready (p));

        // Where a read puts the reader (reading nothing): as the ring opens, and once the host has
        // sent 2 s of blocks on time and the writer has lapped the reader.
        float none[2] {};
        const auto floor = static_cast<uint64_t> (ringRate * 0.015);
        A::readLocal (p, none, 0);
        EXPECT_EQ (A::ring (p)->available(), floor);

        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        for (int i = 0; i < 750; ++i)
        {
            rig.writer().write (128 * ringRate / 48000);
            now += 128 / rate;
            p.processBlock (buffer, midi);
        }
        rig.writer().write (3 * 16384);
        A::readLocal (p, none, 0);
        std::printf ("ring at %u Hz in a 48 kHz host: %llu ring frames behind (15 ms: %llu)\n", ringRate,
                     (unsigned long long) A::ring (p)->available(), (unsigned long long) floor);
        EXPECT_EQ (A::ring (p)->available(), floor);
    }
}

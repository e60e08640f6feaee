// How far the local reader stays behind the writer, and what the host hears when the blocks it
// sends, or the rig's clock, strain the ring: a rig and a host played against each other on a
// virtual clock, with the rig's counting pattern telling which frame each output frame holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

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
};

constexpr int64_t patternWrap = 1 << 20; // the counting pattern wraps at 2^20 frames
constexpr double rate = 48000.0;

int64_t framesBetween (uint64_t later, int64_t earlier)
{
    return ((static_cast<int64_t> (later % patternWrap) - earlier) % patternWrap + patternWrap) % patternWrap;
}

// The rig publishes a chunk whenever its clock has produced one (up to writerLateness after); the
// host asks for each block up
// to 1 ms after it is due, while the rig is writing its next chunk (written, not yet published),
// so that a read of a slot being written shows as a frame the writer had not published.
Heard play (const LagRun& r)
{
    Heard heard;
    vodedetest::InProcessRig rig (r.ringFrames);
    if (! rig.started)
        return heard;
    VodedePluginProcessor p;
    p.prepareToPlay (rate, r.announced);
    double now = 0.0;
    A::setHostClock (p, [&now] { return now; });

    std::mt19937 random (7);
    std::uniform_real_distribution<double> lateness (0.0, 0.001);
    std::uniform_real_distribution<double> writerLateness (0.0, r.writerLateness);
    const double chunkSeconds = r.chunk / (rate * (1.0 + r.writerPpm * 1e-6));
    const double blockSeconds = r.block / rate;

    // The rig has run a while; the ring opens just before the first block is due.
    rig.writer().write (48000);
    double nextChunk = 0.0005, chunkLate = 0.0;
    A::tick (p);

    juce::AudioBuffer<float> buffer (2, r.block);
    juce::MidiBuffer midi;
    int64_t previous = -1, frame = 0, silenceFrom = -1;

    for (double due = 0.0001; due < r.seconds; due += blockSeconds, ++heard.blocks)
    {
        for (const double asked = due + lateness (random); nextChunk + chunkLate <= asked; nextChunk += chunkSeconds)
        {
            rig.writer().write (r.chunk);
            chunkLate = writerLateness (random);
        }
        const auto published = rig.writer().writePosition();
        rig.writer().write (r.chunk);
        rig.writer().publish (published);

        now = due;
        p.processBlock (buffer, midi);

        int64_t played = 0;
        for (int i = 0; i < r.block; ++i, ++frame)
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
            if (previous >= 0 && f != (previous + 1) % patternWrap)
                ++heard.outOfOrder;
            if (silenceFrom >= 0)
                heard.gaps.emplace_back (silenceFrom, frame - silenceFrom);
            silenceFrom = -1;
            previous = f;
        }
        heard.fewestPerBlock = heard.fewestPerBlock < 0 ? played : std::min (heard.fewestPerBlock, played);
    }
    if (silenceFrom >= 0)
        heard.gaps.emplace_back (silenceFrom, frame - silenceFrom);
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
        const auto heard = play ({ c.ringFrames, c.announced, c.block });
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

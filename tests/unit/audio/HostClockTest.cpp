// The model of the host's clock against the ways real hosts time their blocks: none of the
// patterns is a pause, each one's lead is what its rhythm takes ahead of real time, and real
// pauses are told at once or as soon as the host fails to catch up.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "plugin/VodedeHostClock.h"
#include "support/HostTiming.h"

using corvane::vodede::VodedeHostClock;
using vodedetest::HostTiming;

namespace
{
constexpr double kRate = 48000.0;

struct Seen
{
    int pauses = 0;
    double largestLead = 0.0;  // the model's recent figure, largest after the first second
    double largestReach = 0.0; // the same, counted from the host's least-ahead block start
    double largestAtEnd = 0.0; // the model's recent figure at the end
    double leastLeadBefore = 0.0;
};

Seen run (const HostTiming::Pattern& pattern, double seconds)
{
    HostTiming timing (pattern, kRate);
    VodedeHostClock clock;
    Seen seen;
    for (auto b = timing.next(); b.start < seconds; b = timing.next())
    {
        const auto block = clock.blockStarts (b.start, b.frames, kRate);
        seen.pauses += block.paused ? 1 : 0;
        if (b.start > 1.0)
        {
            seen.largestLead = std::max (seen.largestLead, clock.largestLead());
            seen.largestReach = std::max (seen.largestReach, clock.largestReach());
            seen.leastLeadBefore = std::min (seen.leastLeadBefore, block.leadBefore);
        }
    }
    seen.largestAtEnd = clock.largestReach();
    return seen;
}
} // namespace

TEST (HostClock, SeesThroughEveryRhythmWithoutAPause)
{
    struct Case
    {
        HostTiming::Pattern pattern;
        double leadFrom, leadTo; // the largest reach: the lead from the least-ahead block start
    };
    const Case cases[] = {
        { HostTiming::even (128), 128, 128 },
        { HostTiming::even (512), 512, 512 },
        { HostTiming::even (8192), 8192, 8192 },
        { HostTiming::bursts (3, 256), 768, 768 },
        { HostTiming::bursts (8, 256), 2048, 2048 },
        { HostTiming::bursts (16, 256), 4096, 4096 },
        { HostTiming::splitPeriod (2048, 4), 2048, 2048 },
        { HostTiming::renderAhead (512, 0.2), 0.1 * kRate, 0.2 * kRate + 512 + 48 },
        // A block that catches up a little behind the line counts as the host's least-ahead.
        { HostTiming::lateBlocks (512, 0.005, 0.030), 512, 512 + 480 },
        { HostTiming::randomSizes (64, 1024), 900, 1024 },
        // Asked for when its frames are due, the long block brings the host back to its clock.
        { HostTiming::oneLongBlock (512, 8192, 5.0), 512, 512 },
    };
    for (const auto& c : cases)
    {
        const auto name = HostTiming (c.pattern, kRate).name();
        const auto seen = run (c.pattern, 20.0);
        std::printf ("%-30s largest lead %.0f, reach %.0f, least lead before %.0f, pauses %d\n", name.c_str(),
                     seen.largestLead, seen.largestReach, seen.leastLeadBefore, seen.pauses);
        EXPECT_EQ (seen.pauses, 0) << name;
        EXPECT_GE (seen.largestReach, c.leadFrom - 1e-6) << name;
        EXPECT_LE (seen.largestReach, c.leadTo + 1e-6) << name;
        EXPECT_LE (seen.largestLead, seen.largestReach + 1e-6) << name;
        EXPECT_LE (seen.largestAtEnd, c.leadTo + 1e-6) << name;
    }
}

// The lead before each block repeats with the burst's phase: frames taken less the lead is a
// clock that runs evenly, whatever the phase.
TEST (HostClock, LeadFollowsTheBurstsPhase)
{
    HostTiming timing (HostTiming::bursts (8, 256), kRate);
    VodedeHostClock clock;
    double taken = 0.0;
    for (int i = 0; i < 8 * 200; ++i)
    {
        const auto b = timing.next();
        const auto block = clock.blockStarts (b.start, b.frames, kRate);
        if (i >= 8 * 100)
        {
            // The smoothed clock's position at this block: one period behind the host's own.
            const double smoothed = taken - block.leadBefore;
            EXPECT_NEAR (smoothed, b.start * kRate - 2048.0, 2.0) << i;
            EXPECT_NEAR (block.leadBefore, 256.0 * (i % 8), 1e-6) << i;
        }
        taken += b.frames;
    }
}

// Real pauses: the host runs no block for a while and then goes on at its own pace. A long one is
// told at the first block after it; a short one once the host has not caught up within 50 ms.
// Either way the model starts afresh there, and the next pause is told again.
TEST (HostClock, TellsRealPauses)
{
    struct Case
    {
        const char* what;
        HostTiming::Pattern pattern;
        double pauseSeconds;
        int blocksUntilTold; // blocks after the pause, the first one being 0
    };
    const Case cases[] = {
        { "3 s, even 512", HostTiming::even (512), 3.0, 0 },
        { "200 ms, even 512", HostTiming::even (512), 0.2, 0 },
        { "three blocks, even 512", HostTiming::even (512), 3 * 512 / kRate, 5 },
        { "200 ms, 8 x 256", HostTiming::bursts (8, 256), 0.2, 0 },
        { "200 ms, 16 x 256", HostTiming::bursts (16, 256), 0.2, 0 },
    };
    for (const auto& c : cases)
    {
        HostTiming timing (c.pattern, kRate);
        VodedeHostClock clock;
        int told = 0, blocksAfter = -1, toldAt = -1;
        double shift = 0.0;
        for (auto b = timing.next(); b.start < 10.0; b = timing.next())
        {
            if (b.start >= 2.0 && shift == 0.0)
                shift = c.pauseSeconds;
            if (b.start >= 6.0 && shift == c.pauseSeconds)
                shift += c.pauseSeconds;
            if (shift > 0.0)
                ++blocksAfter;
            const auto block = clock.blockStarts (b.start + shift, b.frames, kRate);
            if (block.paused)
            {
                ++told;
                if (toldAt < 0)
                    toldAt = blocksAfter;
                EXPECT_NEAR (block.leadBefore, 0.0, 1e-6) << c.what;
            }
        }
        EXPECT_EQ (told, 2) << c.what;
        EXPECT_EQ (toldAt, c.blocksUntilTold) << c.what;
    }
}

// Once the bursts stop the line rises to the even blocks' place as soon as the recent spans hold
// no burst: counted from there, the largest lead is the even block's within two spans.
TEST (HostClock, LargestLeadFallsBackAsTheRhythmCalms)
{
    VodedeHostClock clock;
    double t = 0.0;
    for (int period = 0; period < 200; ++period)
    {
        t += 2048 / kRate;
        for (int i = 0; i < 8; ++i)
            clock.blockStarts (t, 256, kRate);
    }
    EXPECT_NEAR (clock.largestLead(), 2048.0, 1e-6);
    for (int i = 0; i < (int) (4.1 * kRate / 512); ++i)
    {
        t += 512 / kRate;
        clock.blockStarts (t, 512, kRate);
    }
    EXPECT_NEAR (clock.largestLead(), 512.0, 1e-6);
    EXPECT_NEAR (clock.largestReach(), 512.0, 1e-6);
}

#pragma once

// How real hosts time their calls to processBlock, as schedules on a virtual clock: each block's
// length and the moment the host asks for it. On average every pattern takes frames at the host's
// rate; none of them pauses.
//
// The moment is in seconds from the host's start, and a block asked for "on time" is asked for
// when the host's clock has reached the end of its frames (the moment its device needs them):
// even blocks of b frames come at b/rate, 2b/rate, ...
//
//   vodedetest::HostTiming timing (vodedetest::HostTiming::bursts (8, 256), 48000.0);
//   p.prepareToPlay (48000.0, timing.maxBlock());
//   for (auto b = timing.next(); b.start < 20.0; b = timing.next())
//       { now = b.start; /* processBlock with b.frames */ }

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace vodedetest
{

struct HostBlock
{
    int frames = 0;
    double start = 0.0; // seconds
};

class HostTiming
{
public:
    enum class Kind
    {
        Even,        // blocks of `block` frames, each on time
        Bursts,      // `count` blocks of `block` back to back, once per period of count × block
        SplitPeriod, // each period of `block` frames split at random into `count` blocks, back to back
        RenderAhead, // 1-4 blocks at a time, woken every 1-4 block periods, up to `aheadSeconds` ahead
        LateBlocks,  // even blocks; now and then one is `lateMin`-`lateMax` s late, then caught up
        RandomSizes, // blocks of `block`..`blockMax` frames at random, each on time
        OneLongBlock // even blocks, and once (at `longAtSeconds`) one of `blockMax` frames on time
    };

    struct Pattern
    {
        Kind kind = Kind::Even;
        int block = 512;
        int count = 1;
        int blockMax = 512;
        double aheadSeconds = 0.0;
        double lateMin = 0.0, lateMax = 0.0;
        double lateEverySeconds = 2.0; // mean time between late blocks
        double longAtSeconds = 0.0;
        uint32_t seed = 1;
    };

    static Pattern even (int block) { return { Kind::Even, block, 1, block }; }
    static Pattern bursts (int count, int block) { return { Kind::Bursts, block, count, block }; }
    // count pieces per period, each at least 16 frames; the longest possible piece is the period.
    static Pattern splitPeriod (int periodFrames, int count)
    {
        return { Kind::SplitPeriod, periodFrames, count, periodFrames };
    }
    static Pattern renderAhead (int block, double aheadSeconds)
    {
        Pattern p { Kind::RenderAhead, block, 1, block };
        p.aheadSeconds = aheadSeconds;
        return p;
    }
    static Pattern lateBlocks (int block, double lateMin, double lateMax, double everySeconds = 2.0)
    {
        Pattern p { Kind::LateBlocks, block, 1, block };
        p.lateMin = lateMin;
        p.lateMax = lateMax;
        p.lateEverySeconds = everySeconds;
        return p;
    }
    static Pattern randomSizes (int smallest, int largest) { return { Kind::RandomSizes, smallest, 1, largest }; }
    static Pattern oneLongBlock (int block, int longBlock, double atSeconds)
    {
        Pattern p { Kind::OneLongBlock, block, 1, longBlock };
        p.longAtSeconds = atSeconds;
        return p;
    }

    HostTiming (const Pattern& pattern, double hostRate) : p (pattern), rate (hostRate), random (pattern.seed) {}

    // The largest block the pattern asks for: what the host announces in prepareToPlay.
    int maxBlock() const { return std::max (p.block, p.blockMax); }

    // A short name for reports.
    std::string name() const
    {
        const auto s = [] (auto v) { return std::to_string (v); };
        switch (p.kind)
        {
            case Kind::Even:
                return "even " + s (p.block);
            case Kind::Bursts:
                return s (p.count) + "x" + s (p.block) + "/" + s (p.count * p.block);
            case Kind::SplitPeriod:
                return s (p.block) + " split in " + s (p.count);
            case Kind::RenderAhead:
                return "render-ahead " + s (p.block) + " up to " + s ((int) (p.aheadSeconds * 1000.0)) + " ms";
            case Kind::LateBlocks:
                return "late " + s ((int) (p.lateMin * 1000.0)) + "-" + s ((int) (p.lateMax * 1000.0)) + " ms, "
                       + s (p.block);
            case Kind::RandomSizes:
                return "random " + s (p.block) + "-" + s (p.blockMax);
            case Kind::OneLongBlock:
                return "one " + s (p.blockMax) + " among " + s (p.block);
        }
        return {};
    }

    HostBlock next()
    {
        if (pending > 0)
            return take (pendingFrames[--pending], pendingStart);

        switch (p.kind)
        {
            case Kind::Even:
                return onTime (p.block);
            case Kind::RandomSizes:
                return onTime (std::uniform_int_distribution<int> (p.block, p.blockMax) (random));
            case Kind::OneLongBlock:
                if (! longDone && position / rate >= p.longAtSeconds)
                {
                    longDone = true;
                    return onTime (p.blockMax);
                }
                return onTime (p.block);
            case Kind::Bursts:
                return period (p.count, p.block);
            case Kind::SplitPeriod:
                return split();
            case Kind::RenderAhead:
                return ahead();
            case Kind::LateBlocks:
                return late();
        }
        return {};
    }

private:
    HostBlock take (int frames, double start)
    {
        position += frames;
        return { frames, start };
    }

    // Asked for when the clock reaches the end of its frames, or at once if the host is behind.
    HostBlock onTime (int frames) { return take (frames, std::max (clock, (position + frames) / rate)); }

    // A period of the given pieces, all asked for back to back at the period's end. Pieces are
    // queued in reverse, so the last queued is taken first.
    HostBlock queuePeriod (int pieces)
    {
        int total = 0;
        for (int i = 0; i < pieces; ++i)
            total += pendingFrames[i];
        pendingStart = (position + total) / rate;
        std::reverse (pendingFrames, pendingFrames + pieces);
        pending = pieces - 1;
        return take (pendingFrames[pieces - 1], pendingStart);
    }

    HostBlock period (int count, int block)
    {
        const int pieces = std::min (count, maxPieces);
        for (int i = 0; i < pieces; ++i)
            pendingFrames[i] = block;
        return queuePeriod (pieces);
    }

    HostBlock split()
    {
        const int pieces = std::clamp (p.count, 1, std::min (maxPieces, std::max (1, p.block / 16)));
        // pieces - 1 distinct cut points, each piece at least 16 frames.
        int cuts[maxPieces + 1];
        cuts[0] = 0;
        cuts[pieces] = p.block;
        for (int i = 1; i < pieces; ++i)
            cuts[i] = std::uniform_int_distribution<int> (16, p.block - 16) (random);
        std::sort (cuts + 1, cuts + pieces);
        for (int i = 1; i < pieces; ++i)
            cuts[i] = std::clamp (cuts[i], cuts[i - 1] + 16, p.block - 16 * (pieces - i));
        for (int i = 0; i < pieces; ++i)
            pendingFrames[i] = cuts[i + 1] - cuts[i];
        return queuePeriod (pieces);
    }

    // The host wakes every 1-4 block periods and renders 1-4 blocks, as far ahead as it may, but
    // it never lets a block be late: it wakes by the time its next block is due at the latest.
    HostBlock ahead()
    {
        const double blockSeconds = p.block / rate;
        const double due = (position + p.block) / rate;
        while (aheadLeft == 0 || due - clock > p.aheadSeconds)
        {
            const double wake = clock + std::uniform_int_distribution<int> (1, 4) (random) * blockSeconds;
            clock = std::max (clock, std::min (wake, due));
            aheadLeft = std::uniform_int_distribution<int> (1, 4) (random);
        }
        --aheadLeft;
        return take (p.block, clock);
    }

    // Even blocks on time; now and then the host asks for one late, and asks for those it then
    // owes at once.
    HostBlock late()
    {
        const double due = (position + p.block) / rate;
        if (due >= nextLate)
        {
            const double lateness = std::uniform_real_distribution<double> (p.lateMin, p.lateMax) (random);
            clock = std::max (clock, due + lateness);
            nextLate = due + std::uniform_real_distribution<double> (0.5, 1.5) (random) * p.lateEverySeconds;
        }
        return onTime (p.block);
    }

    static constexpr int maxPieces = 64;

    const Pattern p;
    const double rate;
    std::mt19937 random;
    double position = 0.0; // host frames asked for so far
    double clock = 0.0;    // the latest moment a block was asked for (render-ahead, late blocks)
    int pendingFrames[maxPieces] {};
    int pending = 0;
    double pendingStart = 0.0;
    int aheadLeft = 0;
    double nextLate = 1.0;
    bool longDone = false;
};

} // namespace vodedetest

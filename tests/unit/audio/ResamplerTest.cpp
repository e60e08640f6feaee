#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/VodedeResampler.h"

using corvane::vodede::VodedeResampler;

namespace
{
std::vector<float> ramp (int frames, float start = 1.0f)
{
    std::vector<float> v ((size_t) frames * 2);
    for (int i = 0; i < frames; ++i)
    {
        v[(size_t) (2 * i)] = start + (float) i;
        v[(size_t) (2 * i + 1)] = -(start + (float) i);
    }
    return v;
}
} // namespace

TEST (Resampler, SizesFromTheBlockAndNeverBelowOne)
{
    VodedeResampler r;
    EXPECT_EQ (r.fifoAvailable(), 0);
    // Before prepare nothing can be stored.
    auto in = ramp (4);
    r.push (in.data(), 4);
    r.padTo (4);
    EXPECT_EQ (r.fifoAvailable(), 0);

    for (const int block : { 0, -5, 1 })
    {
        r.prepare (block);
        EXPECT_EQ (r.fifoCapacity(), 12);
        EXPECT_EQ (r.maxRenderFrames(), 1);
        EXPECT_EQ (r.fifoAvailable(), 0);
    }
    r.prepare (512);
    EXPECT_EQ (r.fifoCapacity(), 4 * 512 + 8);
    EXPECT_EQ (r.maxRenderFrames(), 512);
}

TEST (Resampler, PushAndPadStopAtCapacity)
{
    VodedeResampler r;
    r.prepare (1); // capacity 12
    auto in = ramp (9);
    r.push (in.data(), 9);
    auto more = ramp (10, 100.0f);
    r.push (more.data(), 10); // only 3 fit
    EXPECT_EQ (r.fifoAvailable(), 12);

    r.reset();
    r.padTo (5);
    EXPECT_EQ (r.fifoAvailable(), 5);
    r.padTo (3); // at or below the count: nothing
    EXPECT_EQ (r.fifoAvailable(), 5);
    r.padTo (1000);
    EXPECT_EQ (r.fifoAvailable(), 12);
    r.push (in.data(), 0);
    r.push (in.data(), -3);
    EXPECT_EQ (r.fifoAvailable(), 12);
}

TEST (Resampler, ConsumesWhatTheRatioNeedsAndKeepsTheRest)
{
    constexpr int n = 64;
    VodedeResampler r;
    r.prepare (n);
    std::vector<float> out ((size_t) n * 2);

    // Ratio 1: from n + 2 frames each block consumes n and leaves 2, block after block.
    auto in = ramp (n + 2);
    r.push (in.data(), n + 2);
    r.render (out.data(), n, 1.0);
    EXPECT_EQ (r.fifoAvailable(), 2);
    for (int block = 0; block < 5; ++block)
    {
        r.padTo (n + 2);
        r.render (out.data(), n, 1.0);
        EXPECT_EQ (r.fifoAvailable(), 2);
    }

    // Ratio 2 right after a reset: the first render consumes 2n - 1, the next 2n.
    r.reset();
    r.padTo (2 * n + 2);
    r.render (out.data(), n, 2.0);
    EXPECT_EQ (r.fifoAvailable(), 3);
    r.padTo (2 * n + 2);
    r.render (out.data(), n, 2.0);
    EXPECT_EQ (r.fifoAvailable(), 2);

    // Zero frames: nothing moves.
    r.render (out.data(), 0, 2.0);
    EXPECT_EQ (r.fifoAvailable(), 2);
}

TEST (Resampler, RatioOneReproducesTheInputAfterTheInterpolatorsDelay)
{
    constexpr int n = 32;
    VodedeResampler r;
    r.prepare (n);
    std::vector<float> out ((size_t) n * 2), all;
    auto in = ramp (4 * n + 8);
    int fed = 0;
    for (int block = 0; block < 3; ++block)
    {
        const int need = n + 2 - r.fifoAvailable();
        r.push (in.data() + 2 * fed, need);
        fed += need;
        r.render (out.data(), n, 1.0);
        all.insert (all.end(), out.begin(), out.end());
    }
    // Left and right stay apart and in step; the sequence is the input, delayed, with no seam
    // at the block borders.
    for (size_t i = 2; i + 1 < all.size() / 2; ++i)
    {
        EXPECT_FLOAT_EQ (all[2 * i + 2] - all[2 * i], 1.0f) << i;
        EXPECT_FLOAT_EQ (all[2 * i + 1], -all[2 * i]) << i;
    }
}

TEST (Resampler, SineKeepsItsFrequencyAcrossBlocks)
{
    // 1 kHz at 44100 Hz into 48000 Hz, in 100-frame blocks: no seams, frequency preserved.
    const double ratio = 44100.0 / 48000.0;
    constexpr int n = 100;
    VodedeResampler r;
    r.prepare (n);
    std::vector<float> out ((size_t) n * 2), left;
    long long srcIndex = 0;
    std::vector<float> chunk;
    for (int block = 0; block < 200; ++block)
    {
        const int need = (int) std::ceil (n * ratio) + 2;
        const int missing = need - r.fifoAvailable();
        chunk.assign ((size_t) std::max (0, missing) * 2, 0.0f);
        for (int i = 0; i < missing; ++i, ++srcIndex)
            chunk[(size_t) (2 * i)] = chunk[(size_t) (2 * i + 1)] =
                (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) srcIndex / 44100.0);
        r.push (chunk.data(), missing);
        r.render (out.data(), n, ratio);
        for (int i = 0; i < n; ++i)
            left.push_back (out[(size_t) (2 * i)]);
    }

    const double w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / 48000.0;

    // Past the start-up, successive samples follow the sine's recurrence x[n+1] = 2cos(w)x[n] - x[n-1] closely, which any seam or wrong rate breaks.
    double worst = 0.0;
    for (size_t i = 1000; i + 1 < left.size(); ++i)
        worst = std::max (worst, std::abs ((double) left[i + 1] - (2.0 * std::cos (w) * left[i] - left[i - 1])));
    EXPECT_LT (worst, 1.0e-3);
}

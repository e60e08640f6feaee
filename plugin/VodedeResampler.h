#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

namespace corvane::vodede
{

// Stereo rate converter for the audio path: one 5-point Lagrange interpolator per channel, each
// fed from an input FIFO so that the caller can push source frames in chunks of any size while
// the interpolators carry their state from block to block without a seam.
//
// The ratio is source frames consumed per output frame (source rate / host rate).
class VodedeResampler
{
public:
    VodedeResampler() = default;

    void prepare (int blockSize)
    {
        const int block = std::max (1, blockSize);
        const auto cap = static_cast<size_t> (4 * block + 8);
        fifoL.assign (cap, 0.0f);
        fifoR.assign (cap, 0.0f);
        outL.assign (static_cast<size_t> (block), 0.0f);
        outR.assign (static_cast<size_t> (block), 0.0f);
        reset();
    }

    void reset()
    {
        interpL.reset();
        interpR.reset();
        fifoCount = 0;
    }

    int fifoAvailable() const { return fifoCount; }

    // Capacity of each FIFO in frames, and the most frames one render may produce.
    int fifoCapacity() const { return static_cast<int> (fifoL.size()); }
    int maxRenderFrames() const { return static_cast<int> (outL.size()); }

    // Frames that do not fit are dropped.
    void push (const float* interleaved, int frames)
    {
        const int n = std::min (frames, fifoCapacity() - fifoCount);
        float* l = fifoL.data() + fifoCount;
        float* r = fifoR.data() + fifoCount;
        for (int i = 0; i < n; ++i)
        {
            l[i] = interleaved[2 * i];
            r[i] = interleaved[2 * i + 1];
        }
        fifoCount += std::max (0, n);
    }

    // Silence where the source fell short; it becomes part of the stream.
    void padTo (int frames)
    {
        const int cap = fifoCapacity();
        while (fifoCount < frames && fifoCount < cap)
        {
            fifoL[(size_t) fifoCount] = 0.0f;
            fifoR[(size_t) fifoCount] = 0.0f;
            ++fifoCount;
        }
    }

    // The caller keeps frames <= maxRenderFrames() and has filled the FIFO to
    // ceil(frames * ratio) + 2 frames: the interpolator reads its input unchecked.
    void render (float* interleaved, int frames, double ratio)
    {
        if (frames < 1)
            return;

        const int used = interpL.process (ratio, fifoL.data(), outL.data(), frames);
        interpR.process (ratio, fifoR.data(), outR.data(), frames);

        for (int i = 0; i < frames; ++i)
        {
            interleaved[2 * i] = outL[(size_t) i];
            interleaved[2 * i + 1] = outR[(size_t) i];
        }

        const int rest = std::max (0, fifoCount - used);
        if (rest >= 1 && used >= 1)
        {
            std::memmove (fifoL.data(), fifoL.data() + used, (size_t) rest * sizeof (float));
            std::memmove (fifoR.data(), fifoR.data() + used, (size_t) rest * sizeof (float));
        }
        fifoCount = rest;
    }

private:
    juce::Interpolators::Lagrange interpL;
    juce::Interpolators::Lagrange interpR;
    std::vector<float> fifoL;
    std::vector<float> fifoR;
    std::vector<float> outL;
    std::vector<float> outR;
    int fifoCount = 0;

    JUCE_DECLARE_NON_COPYABLE (VodedeResampler)
};

} // namespace corvane::vodede

// Cost of converting one 512-frame stereo block, per output frame, against the floors that bound
// it: a plain copy of the same bytes, the bare interpolator, and resamplers users know.
#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include "plugin/VodedeResampler.h"

namespace
{
// Each benchmark handles one block of kBlock output frames per iteration and reports through
// perFrame, so all figures compare per output frame. Inputs are sized as ceil(kBlock * kRatio) + 2
// source frames: for 512 frames at 44100/48000 that is ceil(470.4) + 2 = 473, two frames of margin
// beyond the frames the block spans. Converter states are created before the timed loop and
// destroyed after it, so only processing is measured.
constexpr int kBlock = 512;
constexpr double kRatio = 44100.0 / 48000.0; // source frames per output frame

std::vector<float> sineInterleaved (int frames)
{
    std::vector<float> v ((size_t) frames * 2);
    for (int i = 0; i < frames; ++i)
        v[(size_t) (2 * i)] = v[(size_t) (2 * i + 1)] = (float) std::sin (0.05 * i);
    return v;
}

// Reports nanoseconds of CPU per frame.
void perFrame (benchmark::State& state, int framesPerIteration)
{
    // The rate flag multiplies the value by the iteration count and divides by elapsed seconds;
    // the invert flag then takes the reciprocal, giving seconds per frame, and the 1e-9 factor
    // turns that into nanoseconds.
    state.counters["ns_per_frame"] =
        benchmark::Counter ((double) framesPerIteration * 1.0e-9,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Memcpy_Block (benchmark::State& state)
{
    auto src = sineInterleaved (kBlock);
    std::vector<float> dst (src.size());
    for (auto _ : state)
    {
        std::memcpy (dst.data(), src.data(), src.size() * sizeof (float));
        benchmark::DoNotOptimize (dst.data());
        // Without this, the repeated copy into an unread buffer could be dropped as a dead store.
        benchmark::ClobberMemory();
    }
    perFrame (state, kBlock);
}
BENCHMARK (Memcpy_Block);

void JuceLagrange_Bare (benchmark::State& state, double ratio)
{
    // One interpolator per channel, since each keeps its own history of past samples between
    // calls.
    juce::Interpolators::Lagrange l, r;
    const int need = (int) std::ceil (kBlock * ratio) + 2;
    std::vector<float> inL ((size_t) need, 0.25f), inR ((size_t) need, -0.25f), outL (kBlock), outR (kBlock);
    for (auto _ : state)
    {
        // The count of input samples consumed is discarded; the same input is read again every
        // iteration.
        l.process (ratio, inL.data(), outL.data(), kBlock);
        r.process (ratio, inR.data(), outR.data(), kBlock);
        benchmark::DoNotOptimize (outL.data());
        benchmark::DoNotOptimize (outR.data());
    }
    perFrame (state, kBlock);
}
BENCHMARK_CAPTURE (JuceLagrange_Bare, 44100_into_48000, kRatio);
// What the network path runs at: nominal rates equal, the drift control steering around 1.
BENCHMARK_CAPTURE (JuceLagrange_Bare, 48000_into_48000, 1.0);

void VodedeResampler_Block (benchmark::State& state)
{
    corvane::vodede::VodedeResampler rs;
    rs.prepare (kBlock);
    auto src = sineInterleaved (4 * kBlock);
    std::vector<float> out ((size_t) kBlock * 2);
    const int need = (int) std::ceil (kBlock * kRatio) + 2;
    for (auto _ : state)
    {
        // Tops the FIFO back up to need so every render starts from the same fill; src holds 4 *
        // kBlock frames, more than one top-up reads.
        rs.push (src.data(), need - rs.fifoAvailable());
        rs.render (out.data(), kBlock, kRatio);
        benchmark::DoNotOptimize (out.data());
    }
    perFrame (state, kBlock);
}
BENCHMARK (VodedeResampler_Block);

void LibSampleRate (benchmark::State& state, int converter)
{
    int err = 0;
    SRC_STATE* src = src_new (converter, 2, &err);
    const int inFrames = (int) std::ceil (kBlock * kRatio) + 2;
    auto in = sineInterleaved (inFrames);
    std::vector<float> out ((size_t) kBlock * 2);
    for (auto _ : state)
    {
        // Zeroing leaves end_of_input at 0, so the converter keeps streaming state across
        // iterations instead of flushing.
        SRC_DATA d {};
        d.data_in = in.data();
        d.input_frames = inFrames;
        d.data_out = out.data();
        d.output_frames = kBlock;
        d.src_ratio = 1.0 / kRatio; // libsamplerate's ratio is output rate / input rate
        src_process (src, &d);
        benchmark::DoNotOptimize (out.data());
    }
    src_delete (src);
    perFrame (state, kBlock);
}
BENCHMARK_CAPTURE (LibSampleRate, SRC_LINEAR, SRC_LINEAR);
BENCHMARK_CAPTURE (LibSampleRate, SRC_SINC_FASTEST, SRC_SINC_FASTEST);

void Speex_Quality3 (benchmark::State& state)
{
    int err = 0;
    SpeexResamplerState* st = speex_resampler_init (2, 44100, 48000, 3, &err);
    const int inFrames = (int) std::ceil (kBlock * kRatio) + 2;
    auto in = sineInterleaved (inFrames);
    std::vector<float> out ((size_t) kBlock * 2);
    for (auto _ : state)
    {
        // Speex overwrites both lengths with the counts it actually processed, so they are reset
        // on each call.
        spx_uint32_t inLen = (spx_uint32_t) inFrames, outLen = kBlock;
        speex_resampler_process_interleaved_float (st, in.data(), &inLen, out.data(), &outLen);
        benchmark::DoNotOptimize (out.data());
    }
    speex_resampler_destroy (st);
    perFrame (state, kBlock);
}
BENCHMARK (Speex_Quality3);
} // namespace

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();

// Cost of one 512-frame processBlock at 48000 Hz on each path of the audio callback, and of the
// jitter buffer's two sides, per frame; ResamplerBench.cpp holds the floors they are set against.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/VodedeJitterBuffer.h"
#include "unit/audio/AudioTestSupport.h"

namespace
{
constexpr int kBlock = 512;
constexpr double kHostRate = 48000.0;

void perFrame (benchmark::State& state, int framesPerIteration)
{
    state.counters["ns_per_frame"] =
        benchmark::Counter ((double) framesPerIteration * 1.0e-9,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The processor needs a message manager for its timer, which these benchmarks never run.
void ensureJuce() { static juce::ScopedJuceInitialiser_GUI juce; }

// The local ring: written once in full, then only its write position moves, by as many frames
// as the block consumes, so every block finds its frames and the writer costs next to nothing.
void ProcessBlock_Local (benchmark::State& state, uint32_t ringRate)
{
    ensureJuce();
    vodedetest::LocalSourceFixture f (ringRate, vodederig::LocalPattern::Sine, 8192);
    if (! f.open (8192))
    {
        state.SkipWithError ("local source did not open");
        return;
    }
    f.p.prepareToPlay (kHostRate, kBlock);
    auto& writer = *f.rig.regions()[0];
    juce::AudioBuffer<float> buffer (2, kBlock);
    juce::MidiBuffer midi;
    const double perBlock = kBlock * ringRate / kHostRate;
    double due = (double) writer.writePosition();

    for (auto _ : state)
    {
        due += perBlock;
        writer.publish ((uint64_t) due);
        f.p.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    perFrame (state, kBlock);
}
BENCHMARK_CAPTURE (ProcessBlock_Local, direct_48000, 48000u);
BENCHMARK_CAPTURE (ProcessBlock_Local, resampling_44100, 44100u);

// The network path against the rig streaming at 48000 Hz in this process. Blocks come far faster
// than the rig sends, so the buffer runs dry about every fifth block and the path's own resync
// puts the read position 2400 frames behind the head again: the frames read are ones already
// played, which costs the same as fresh ones.
void ProcessBlock_Network (benchmark::State& state)
{
    ensureJuce();
    vodederig::RigUdpServer rig;
    if (! rig.startOnOwnLoopback())
    {
        state.SkipWithError ("no loopback address for the rig");
        return;
    }
    juce::Thread::sleep (100);
    corvane::vodede::VodedePluginProcessor p;
    p.setSourceMode (corvane::vodede::VodedePluginProcessor::SourceMode::Network);
    p.setNetworkTarget (rig.address(), {});
    p.connectNetwork();
    if (! vodedetest::waitFor ([&] { return p.netPacketsReceived() > 0; }))
    {
        state.SkipWithError ("no packet from the rig");
        return;
    }
    p.prepareToPlay (kHostRate, kBlock);
    juce::AudioBuffer<float> buffer (2, kBlock);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        p.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    perFrame (state, kBlock);
}
BENCHMARK (ProcessBlock_Network);

// One packet of 252 frames in; the read position follows so the window keeps moving.
void JitterBuffer_Push (benchmark::State& state)
{
    corvane::VodedeJitterBuffer jb (32768, 2, 2400);
    std::vector<float> packet (252 * 2, 0.25f);
    uint64_t frame = 1000000;
    for (auto _ : state)
    {
        jb.push (frame, packet.data(), 252);
        frame += 252;
        jb.resync();
    }
    perFrame (state, 252);
}
BENCHMARK (JitterBuffer_Push);

// One block of 512 frames out, each frame read for the first time (a frame read before comes
// out as silence at no cost): the buffer is refilled, untimed, whenever it runs low.
void JitterBuffer_Pull (benchmark::State& state)
{
    corvane::VodedeJitterBuffer jb (32768, 2, 2400);
    std::vector<float> packet (252 * 2, 0.25f), out (kBlock * 2);
    uint64_t head = 1000000;
    for (auto _ : state)
    {
        if (jb.latencyFrames() < static_cast<uint64_t> (kBlock))
        {
            state.PauseTiming();
            for (const uint64_t end = head + 30000; head < end; head += 252)
                jb.push (head, packet.data(), 252);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize (jb.pull (out.data(), kBlock));
    }
    perFrame (state, kBlock);
}
BENCHMARK (JitterBuffer_Pull);
} // namespace

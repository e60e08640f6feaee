// The bundle's audio callback, the wrapper's part included, allocates nothing. The bundle shares
// this process's C++ runtime, so the counter (support/AllocationCounter.h) sees what it allocates.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>

#include "HostKit.h"
#include "support/AllocationCounter.h"

TEST (ProcessInHost, AllocatesNothing)
{
    constexpr int frames = 512;
    juce::String error;
    auto p = vodedehost::loadPlugin (vodedehost::bundlePath(), 48000.0, frames, error);
    ASSERT_NE (p, nullptr) << error;
    auto* component = vodedehost::componentOf (*p);
    ASSERT_NE (component, nullptr);

    // The counter sees the bundle's own allocations: saving its state into memory of ours.
    std::vector<char> memory (1 << 16);
    Steinberg::MemoryStream stream (memory.data(), (Steinberg::TSize) memory.size());
    vodedetest::startCounting();
    component->getState (&stream);
    EXPECT_GT (vodedetest::stopCounting(), 0);

    // VST3's process, called as a DAW's audio thread does, without JUCE's hosting around it.
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**) &processor),
               Steinberg::kResultOk);
    std::vector<float> samples (4 * frames);
    float* inputs[] = { samples.data(), samples.data() + frames };
    float* outputs[] = { samples.data() + 2 * frames, samples.data() + 3 * frames };
    Steinberg::Vst::AudioBusBuffers in {}, out {};
    in.numChannels = out.numChannels = 2;
    in.channelBuffers32 = inputs;
    out.channelBuffers32 = outputs;
    Steinberg::Vst::ProcessData data {};
    data.processMode = Steinberg::Vst::kRealtime;
    data.symbolicSampleSize = Steinberg::Vst::kSample32;
    data.numSamples = frames;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;

    long worst = 0;
    for (int block = 0; block < 50; ++block)
    {
        vodedetest::startCounting();
        const auto result = processor->process (data);
        worst = std::max (worst, vodedetest::stopCounting());
        ASSERT_EQ (result, Steinberg::kResultTrue);
    }
    processor->release();
    EXPECT_EQ (worst, 0) << "allocations in one call of process";
}

// Loads the built bundle through JUCE's VST3 hosting, as a DAW does.
#include <cmath>

#include <gtest/gtest.h>

#include "HostKit.h"
#include "support/ThreadCount.h"

namespace
{
std::unique_ptr<juce::AudioPluginInstance> load (double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto p = vodedehost::loadPlugin (vodedehost::bundlePath(), rate, block, error);
    EXPECT_NE (p, nullptr) << error;
    return p;
}
} // namespace

TEST (PluginInHost, DescribesItself)
{
    auto types = vodedehost::describeBundle (vodedehost::bundlePath());
    ASSERT_EQ (types.size(), 1);
    const auto& d = *types[0];
    EXPECT_EQ (d.name, "Corvane Vodede");
    EXPECT_EQ (d.manufacturerName, "Veskari");
    EXPECT_EQ (d.version, "1.1.0");
    EXPECT_TRUE (d.category.contains ("Fx")) << d.category;
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
}

TEST (PluginInHost, FixedAnswers)
{
    auto p = load();
    ASSERT_NE (p, nullptr);
    EXPECT_EQ (p->getName(), "Corvane Vodede");

    // Only the wrapper's bypass parameter.
    ASSERT_EQ (p->getParameters().size(), 1);
    EXPECT_EQ (p->getParameters()[0], p->getBypassParameter());
    EXPECT_EQ (p->getParameters()[0]->getName (64), "Bypass");

    // A single program is not exposed as a program list by the VST3 wrapper.
    EXPECT_LE (p->getNumPrograms(), 1);
    EXPECT_EQ (p->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p->acceptsMidi());
    EXPECT_FALSE (p->producesMidi());
    EXPECT_TRUE (p->hasEditor());

    ASSERT_EQ (p->getBusCount (true), 1);
    ASSERT_EQ (p->getBusCount (false), 1);
    EXPECT_EQ (p->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

TEST (PluginInHost, AcceptsOnlyTheDocumentedBusLayouts)
{
    auto p = load();
    ASSERT_NE (p, nullptr);
    // A host may only ask about layouts while the plug-in is inactive.
    p->releaseResources();
    using S = juce::AudioChannelSet;
    struct Case
    {
        S out, in;
        bool supported;
    };
    const Case cases[] = {
        { S::stereo(), S::stereo(), true },
        { S::stereo(), S::disabled(), true },
        { S::mono(), S::mono(), true },
        { S::mono(), S::disabled(), true },
        { S::mono(), S::stereo(), false },
        { S::stereo(), S::mono(), false },
        // An output that is switched off is bus activation in VST3, not an arrangement the
        // host can ask about; the unit tests check that row on the processor itself.
        { S::createLCR(), S::createLCR(), false },
        { S::quadraphonic(), S::quadraphonic(), false },
        { S::create5point1(), S::create5point1(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        if (c.in.isDisabled())
        {
            // VST3 still sends a disabled bus's last arrangement: make that the output's.
            juce::AudioProcessor::BusesLayout same;
            same.inputBuses.add (c.out);
            same.outputBuses.add (c.out);
            ASSERT_TRUE (p->setBusesLayout (same));
        }
        EXPECT_EQ (p->checkBusesLayoutSupported (layout), c.supported)
            << "out " << c.out.getDescription() << ", in " << c.in.getDescription();
    }
}

TEST (PluginInHost, StateSurvivesARoundTrip)
{
    auto a = load();
    ASSERT_NE (a, nullptr);
    juce::MemoryBlock saved;
    a->getStateInformation (saved);
    EXPECT_GT (saved.getSize(), 0u);

    auto b = load();
    ASSERT_NE (b, nullptr);
    b->setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    b->getStateInformation (again);
    EXPECT_EQ (again, saved);
}

TEST (PluginInHost, ProcessesAnyRateAndBlockSizeWithFiniteOutput)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto p = load (rate, 4096);
        ASSERT_NE (p, nullptr);
        juce::AudioBuffer<float> buffer (2, 4096);
        juce::MidiBuffer midi;
        for (const int n : { 1, 2, 3, 64, 100, 511, 512, 1024, 4095, 4096 })
        {
            buffer.setSize (2, n, false, false, true);
            // Garbage in: the plug-in must discard its input.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, (i % 2 == 0) ? 1.0e30f : std::nanf (""));
            p->processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, i))) << rate << " Hz, block " << n;
        }
    }
}

TEST (PluginInHost, TwoInstancesSideBySide)
{
    auto a = load();
    auto b = load (44100.0, 256);
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    juce::AudioBuffer<float> ba (2, 512), bb (2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 50; ++i)
    {
        a->processBlock (ba, midi);
        b->processBlock (bb, midi);
    }
    juce::MemoryBlock sa, sb;
    a->getStateInformation (sa);
    b->getStateInformation (sb);
    EXPECT_EQ (sa, sb);
}

TEST (PluginInHost, HundredInstancesLeaveNoThreadBehind)
{
    // Warm up once so JUCE's own lazily created threads are counted in the baseline.
    load().reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    const int before = vodedetest::countThreads();

    for (int i = 0; i < 100; ++i)
    {
        auto p = load();
        ASSERT_NE (p, nullptr);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        p->processBlock (buffer, midi);
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (vodedetest::countThreads(), before);
}

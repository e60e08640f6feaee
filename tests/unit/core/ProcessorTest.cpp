/*
 * Unit tests for the plugin processor: its state right after construction, its fixed answers to
 * host queries, which bus layouts it accepts, and whether editors stay separate. Each test builds
 * its own processor. The first test creates and drops one instance before it takes a thread
 * baseline. That keeps JUCE's shared timer thread out of the count, so the check only shows
 * whether construction itself starts threads.
 */
#include <gtest/gtest.h>

#include "plugin/VodedePluginProcessor.h"
#include "support/TestSupport.h"

using corvane::vodede::VodedePluginProcessor;

TEST (Processor, NewInstanceStartsLocalOnStreamOneAndIdle)
{
    // JUCE's shared timer thread comes with the first timer; count from after it.
    std::make_unique<VodedePluginProcessor>().reset();
    // The baseline is taken only after the message loop has run for a while, so anything the
    // throwaway instance set going has settled first.
    vodedetest::pumpFor (100);
    const int threadsBefore = vodedetest::countThreads();

    VodedePluginProcessor p;
    EXPECT_EQ (p.getSourceMode(), VodedePluginProcessor::SourceMode::Local);
    EXPECT_EQ (p.getStreamId(), 1u);
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_TRUE (p.networkHost().isEmpty());
    EXPECT_TRUE (p.networkPassword().isEmpty());
    EXPECT_EQ (p.getName(), "Corvane Vodede");
    EXPECT_FALSE (p.isConnected());
    EXPECT_TRUE (p.discoveredRigs().empty());
    // Nothing is started at construction: no receive or discovery thread.
    EXPECT_EQ (vodedetest::countThreads(), threadsBefore);
}

TEST (Processor, FixedAnswers)
{
    VodedePluginProcessor p;
    // There is a single program, so asking for index 3 has no effect and the current program stays
    // 0.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getNumPrograms(), 1);
    // Hosts' plug-in checks fail a program without a name.
    EXPECT_EQ (p.getProgramName (0), "Corvane Vodede");
    // Index 7 is out of range with one program, yet it gets the same name, so no index ever gives
    // an empty one.
    EXPECT_EQ (p.getProgramName (7), "Corvane Vodede");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_TRUE (p.hasEditor());
    // With no layout set, the default is two channels in and two out.
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
}

TEST (Processor, BusLayoutTable)
{
    VodedePluginProcessor p;
    using S = juce::AudioChannelSet;
    struct Case
    {
        S out, in;
        bool supported;
    };
    // Going by the table, a layout is accepted only when the output is mono or stereo and the
    // input is either disabled or the same set as the output. Disabled outputs, mismatched sets,
    // LCR, 7.1 and two discrete channels are all refused.
    const Case cases[] = {
        { S::stereo(), S::stereo(), true },
        { S::stereo(), S::disabled(), true },
        { S::mono(), S::mono(), true },
        { S::mono(), S::disabled(), true },
        { S::mono(), S::stereo(), false },
        { S::stereo(), S::mono(), false },
        { S::disabled(), S::disabled(), false },
        { S::disabled(), S::stereo(), false },
        { S::createLCR(), S::createLCR(), false },
        { S::create7point1(), S::create7point1(), false },
        { S::discreteChannels (2), S::discreteChannels (2), false },
    };
    for (const auto& c : cases)
    {
        // Each case builds a fresh layout with exactly one input bus and one output bus.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.supported)
            << "out " << c.out.getDescription() << ", in " << c.in.getDescription();
    }
}

TEST (Processor, TwoEditorsAreIndependent)
{
    VodedePluginProcessor p;
    std::unique_ptr<juce::AudioProcessorEditor> a (p.createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> b (p.createEditor());
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    // Each createEditor call returns a new object, and destroying one editor leaves the other
    // still bound to the processor.
    EXPECT_NE (a.get(), b.get());
    EXPECT_EQ (a->getAudioProcessor(), &p);
    EXPECT_EQ (b->getAudioProcessor(), &p);
    a.reset();
    EXPECT_EQ (b->getAudioProcessor(), &p);
}

#include "VodedePluginProcessor.h"

#include "../editor/VodedePluginEditor.h"

namespace corvane::vodede
{

juce::AudioProcessor::BusesProperties VodedePluginProcessor::makeBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

VodedePluginProcessor::VodedePluginProcessor()
    : juce::AudioProcessor (makeBuses())
{
    // The first tick is the first look at the local source; construction itself opens nothing.
    startTimerHz (5);
}

VodedePluginProcessor::~VodedePluginProcessor()
{
    stopTimer();
}

const juce::String VodedePluginProcessor::getName() const { return "Corvane Vodede"; }
void VodedePluginProcessor::releaseResources() {}
double VodedePluginProcessor::getTailLengthSeconds() const { return 0.0; }
bool VodedePluginProcessor::acceptsMidi() const { return false; }
bool VodedePluginProcessor::producesMidi() const { return false; }
bool VodedePluginProcessor::hasEditor() const { return true; }
int VodedePluginProcessor::getNumPrograms() { return 1; }
int VodedePluginProcessor::getCurrentProgram() { return 0; }
void VodedePluginProcessor::setCurrentProgram (int) {}
const juce::String VodedePluginProcessor::getProgramName (int) { return {}; }
void VodedePluginProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* VodedePluginProcessor::createEditor()
{
    return new VodedePluginEditor (*this);
}

bool VodedePluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::stereo() && out != juce::AudioChannelSet::mono())
        return false;

    return in == out || in == juce::AudioChannelSet::disabled();
}

void VodedePluginProcessor::prepareToPlay (double, int) {}

void VodedePluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

void VodedePluginProcessor::getStateInformation (juce::MemoryBlock&) {}
void VodedePluginProcessor::setStateInformation (const void*, int) {}

void VodedePluginProcessor::setSourceMode (SourceMode mode)
{
    sourceMode.store (mode, std::memory_order_release);
}

//==============================================================================
// Local source: the timer supervises the region; the audio thread reads it in brackets.

void VodedePluginProcessor::timerCallback()
{
    if (getSourceMode() != SourceMode::Local)
    {
        if (shmReader.connected())
            closeLocalSource();
        return;
    }

    const auto advertName = VodedeShmReader::peekAdvertName (getStreamId());
    const bool alive = advertName.isNotEmpty() && VodedeShmReader::advertPidAlive();

    // A ready source that still matches the advertisement is left alone: no reopen, no resync.
    // Open but not ready means an earlier hand-over could not finish; it is finished below.
    if (shmReader.connected() && alive && shmReader.name() == advertName
        && localReady.load (std::memory_order_relaxed))
        return;

    if (! closeLocalSource() || ! alive)
        return;

    if (shmReader.poll (getStreamId()))
    {
        rebuildRing();

        if (ringReader.has_value())
            localReady.store (true, std::memory_order_seq_cst);
        else
            shmReader.close();
    }
}

void VodedePluginProcessor::rebuildRing()
{
    const auto* header = shmReader.getHeader();
    if (header == nullptr)
        return;

    // The header lives in the rig's memory: take each number exactly once, and build the reader
    // only from numbers that were checked against the mapping.
    const auto once = [] (const uint32_t& field) { return *static_cast<const volatile uint32_t*> (&field); };
    const auto channels = once (header->channels);
    const auto frames = once (header->ringFrames);
    const auto rate = once (header->sampleRate);

    if (! shmReader.ringFits (channels, frames))
        return;

    ringReader.emplace (&header->writePos, shmReader.getRing(), frames, channels);
    ringReader->resyncToLatest (targetLatencyFrames());
    localRate.store (static_cast<double> (rate), std::memory_order_relaxed);
    resamplingLocal = rate != static_cast<uint32_t> (hostRate);
}

// Control side of the hand-over: nothing is unmapped while the audio thread is inside a read.
// When a read is still under way after the bounded wait, the ring stays mapped with its reader
// (ready stays clear, so no new read starts) and the caller tries again at a later tick. Returns
// true once the reader is dropped and the region closed.
bool VodedePluginProcessor::closeLocalSource()
{
    localReady.store (false, std::memory_order_seq_cst);

    // One sight of busy clear is enough: a read that starts after it finds ready clear. A fresh
    // load after the loop could see such a read and give up for nothing.
    bool busy = localBusy.load (std::memory_order_seq_cst);
    for (int sleeps = 0; busy && sleeps < 200; ++sleeps)
    {
        juce::Thread::sleep (1);
        busy = localBusy.load (std::memory_order_seq_cst);
    }

    if (busy)
        return false;

    ringReader.reset();
    shmReader.close();
    return true;
}

int VodedePluginProcessor::readLocal (float* dst, int frames)
{
    localBusy.store (true, std::memory_order_seq_cst);

    if (! localReady.load (std::memory_order_seq_cst) || ! ringReader.has_value())
    {
        localBusy.store (false, std::memory_order_release);
        return 0;
    }

    if (ringReader->overrun())
        ringReader->resyncToLatest (targetLatencyFrames());

    const auto got = ringReader->read (dst, static_cast<uint32_t> (juce::jmax (frames, 0)));
    localBusy.store (false, std::memory_order_release);
    return static_cast<int> (got);
}

uint32_t VodedePluginProcessor::targetLatencyFrames() const
{
    return static_cast<uint32_t> (hostRate * 0.015);
}

} // namespace corvane::vodede

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new corvane::vodede::VodedePluginProcessor();
}

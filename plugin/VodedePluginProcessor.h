#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "VodedeDriftControl.h"
#include "VodedeHandOver.h"
#include "VodedeHostClock.h"
#include "VodedeRecentBlocks.h"
#include "VodedeResampler.h"
#include "VodedeRingReader.h"
#include "VodedeShmReader.h"
#include "net/VodedeMdnsBrowser.h"
#include "net/VodedeNetClient.h"

namespace corvane::vodede
{

class VodedePluginProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    // Values are what the saved state writes as "mode".
    enum class SourceMode : int
    {
        Local = 0,
        Network = 1
    };

    VodedePluginProcessor();
    ~VodedePluginProcessor() override;

    static BusesProperties makeBuses();

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;

    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    SourceMode getSourceMode() const { return sourceMode.load (std::memory_order_relaxed); }
    bool isNetworkEngaged() const { return netEngaged.load (std::memory_order_relaxed); }
    uint32_t getStreamId() const { return streamId.load (std::memory_order_relaxed); }

    // Control operations, on the message thread.
    void setSourceMode (SourceMode mode);
    void setStreamId (uint32_t id);
    juce::String networkHost() const;
    juce::String networkPassword() const;
    void setNetworkTarget (const juce::String& host, const juce::String& password);
    void connectNetwork();
    void disconnectNetwork();

    // What the window shows, read afresh on every call.
    uint64_t netPacketsReceived() const { return netClient.packetsReceived(); }
    double netSourceRate() const { return static_cast<double> (netClient.sourceRate()); }
    uint32_t netBufferDepthFrames() const { return netDepth.load (std::memory_order_relaxed); }
    std::vector<DiscoveredRig> discoveredRigs() const { return mdnsBrowser.snapshot(); }
    std::vector<VodedeMdnsStream> availableStreams() const;
    bool isConnected() const;
    juce::String statusText() const;
    uint32_t rigPluginVersion() const;
    juce::String rigPluginVersionText() const;
    bool isOutdated() const;
    // Counts the restores whose settings are all in place, so that an open window can follow them.
    uint32_t restoreCount() const { return restores.load (std::memory_order_acquire); }

    // Every connection to a rig goes to this UDP port, whatever the rig advertises.
    static constexpr int rigPort = 8713;

private:
    // Unit tests drive the timer and look at the sources' state through this.
    friend struct VodedeProcessorTestAccess;

    void timerCallback() override;
    void rebuildRing();
    bool closeLocalSource();

    int readLocal (float* dst, int frames);
    uint32_t targetLatencyFrames() const;
    uint32_t localLagFrames (uint32_t ringFrames, double ringRate) const;
    uint32_t localMarginFrames (uint32_t ringFrames, double ringRate) const;
    static bool localRingUsable (uint32_t ringFrames, uint32_t ringRate);
    uint64_t localBlockFrames (double ringRate) const;
    uint64_t localLeadFrames (double ringRate) const;
    void noteLocalProgress();
    bool localWriterAdvancing() const;
    void renderResampled (juce::AudioBuffer<float>& buffer, int frames, double ratio, bool network);
    void writeOutput (juce::AudioBuffer<float>& buffer, int offset, int frames);
    std::optional<DiscoveredRig> matchingRig() const;

    VodedeShmReader shmReader;
    std::optional<corvane::VodedeRingReader> ringReader;
    std::atomic<bool> localReady { false };
    std::atomic<bool> localBusy { false };
    const corvane::VodedeHandOver localHandOver { localReady, localBusy };
    bool resamplingLocal = false;
    // The open ring's capacity; written with the ring reader, before the source is made ready.
    uint32_t localRingFrames = 0;
    // Audio side of the open ring, set up with the ring reader: the first read places the reader
    // for the blocks the host really sends; after a read that reached the writer, reading waits
    // until the lag has built up again.
    bool localPlacePending = false;
    bool localRefilling = false;
    // Where the writer stood at the last tick that saw it move, and when (message thread).
    uint64_t localLastWritePos = 0;
    uint32_t localLastProgressMs = 0;
    VodedeNetClient netClient;
    VodedeMdnsBrowser mdnsBrowser;
    juce::String netHost;
    juce::String netPassword;
    std::atomic<bool> netEngaged { false };
    std::atomic<uint32_t> streamId { 1 };
    std::atomic<SourceMode> sourceMode { SourceMode::Local };
    std::vector<float> outScratch;
    std::vector<float> inScratch;
    VodedeResampler resampler;
    std::atomic<double> localRate { 0.0 };
    double lastRatio = 0.0;
    double smoothedRatio = 0.0;
    // Audio thread: the previous block found the network stream live.
    bool netStreamSeen = false;
    // Audio thread: host frames since the stream started, and the target it started at.
    double netStreamAge = 0.0;
    double netStartTarget = 0.0;
    // The host's clock as its blocks show it, timed on a steady clock (tests stand in a virtual
    // one): its lead sizes the local lag and the network target, and it tells a host pause.
    VodedeHostClock hostClock;
    std::function<double()> hostClockSeconds;
    // The local reader keeps at least this much of the ring's time behind the writer.
    static constexpr double localLagSeconds = 0.015;
    // Written by prepareToPlay on a host thread; the timer reads it on the message thread, which
    // in a plug-in wrapper may be a thread of its own.
    std::atomic<double> hostRate { 48000.0 };
    // The blocks the host really sends, which size the local margin.
    VodedeRecentBlocks hostBlocks;
    std::atomic<uint32_t> netDepth { 0 };

    // A host may save or restore from a thread of its own while the window changes the rig
    // address or password on the message thread.
    mutable std::mutex targetLock;

    // A restore on a thread other than the message thread leaves the switch of source to the
    // message thread. Until it has run, saves write the restored mode. Guarded by targetLock.
    struct RestoredMode
    {
        bool network = false;
        bool engaged = false;
    };
    std::optional<RestoredMode> pendingMode;
    std::atomic<uint32_t> restores { 0 };
    void applyRestoredMode();

    // The rig's entry in the credential store as this instance last read or wrote it. The entry
    // holds the password last typed for the rig, in whichever instance: a password that differs
    // from this one was typed here, and only such a password is written, by the next save.
    // Guarded by targetLock.
    struct KnownEntry
    {
        juce::String host, password;
    };
    std::optional<KnownEntry> knownEntry;
    // A lookup for the rig ran out of time: the entry is looked up again once the store answers.
    // Guarded by targetLock.
    bool lookupLate = false;
    bool passwordTypedHere() const;
    void savePassword (const juce::String& host, const juce::String& password);
    std::optional<juce::String> entryToTakeUp();
    bool takeUp (const juce::String& host, const std::optional<juce::String>& found, bool late);
    void takeUpStoredPassword();
    void lookAgainForPassword();
    // A lookup made again in the background; the timer takes its answer up. Message thread.
    struct LateLookup
    {
        struct Answer
        {
            juce::String host;
            std::optional<juce::String> found;
            bool late = false;
        };
        std::mutex lock;
        std::optional<Answer> answer; // guarded by lock
    };
    std::shared_ptr<LateLookup> lateLookup;
    void connectToRig (uint32_t stream);
    void switchSource (SourceMode mode, bool takeUpPassword);

    struct RestoreOnMessageThread : juce::AsyncUpdater
    {
        explicit RestoreOnMessageThread (VodedePluginProcessor& p) : owner (p) {}
        void handleAsyncUpdate() override { owner.applyRestoredMode(); }
        VodedePluginProcessor& owner;
    };
    RestoreOnMessageThread restoreOnMessageThread { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VodedePluginProcessor)
};

} // namespace corvane::vodede

#include "VodedePluginProcessor.h"

#include <cmath>
#include <limits>

#include "VodedeBackgroundJobs.h"
#include "VodedeCredentialStore.h"
#include "VodedeDriftControl.h"
#include "VodedeSavedState.h"
#include "VodedeVersion.h"
#include "editor/VodedePluginEditor.h"

namespace corvane::vodede
{

juce::AudioProcessor::BusesProperties VodedePluginProcessor::makeBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

// The clock the host's blocks are timed by. The monotonic high-resolution counter is
// read in user space (the vDSO's clock_gettime on Linux, mach_absolute_time on macOS): no system
// call, no lock and no shared state, unlike the millisecond counter, which also writes a
// process-wide value on every read.
static double steadySeconds()
{
    return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks());
}

VodedePluginProcessor::VodedePluginProcessor() : juce::AudioProcessor (makeBuses()), hostClockSeconds (&steadySeconds)
{
    // The first tick is the first look at the local source; construction itself opens nothing.
    startTimerHz (5);
}

VodedePluginProcessor::~VodedePluginProcessor()
{
    restoreOnMessageThread.cancelPendingUpdate();
    stopTimer();
    // Tell the rig before anything is torn down; members then go in reverse order.
    netClient.disconnect();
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
// Hosts list the one program in their preset menus, and a nameless one fails their checks.
const juce::String VodedePluginProcessor::getProgramName (int) { return getName(); }
void VodedePluginProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* VodedePluginProcessor::createEditor() { return new VodedePluginEditor (*this); }

bool VodedePluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::stereo() && out != juce::AudioChannelSet::mono())
        return false;

    return in == out || in == juce::AudioChannelSet::disabled();
}

//==============================================================================
// Audio path.

namespace
{
// The local margin follows the largest block the host sent within the last one or two spans.
constexpr double recentBlocksSpanSeconds = 2.0;
} // namespace

void VodedePluginProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    hostRate.store (sampleRate, std::memory_order_relaxed);
    const int block = juce::jmax (1, maximumExpectedSamplesPerBlock);
    hostBlocks.reset();
    outScratch.assign (static_cast<size_t> (8 * block), 0.0f);
    inScratch.assign (static_cast<size_t> (8 * block), 0.0f);
    resampler.prepare (block);
    lastRatio = 0.0;
    smoothedRatio = 0.0;
    netStreamSeen = false;
    hostClock.reset();
}

void VodedePluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();

    const int n = buffer.getNumSamples();
    const int ch = buffer.getNumChannels();
    if (n <= 0 || ch <= 0 || static_cast<size_t> (2 * n) > outScratch.size())
        return;

    const double rate = hostRate.load (std::memory_order_relaxed);
    hostBlocks.note (n, rate * recentBlocksSpanSeconds);
    const auto hostTiming = hostClock.blockStarts (hostClockSeconds(), n, rate);

    const bool network = sourceMode.load (std::memory_order_acquire) == SourceMode::Network;

    double sourceRate = 0.0;
    if (network)
    {
        sourceRate = static_cast<double> (netClient.sourceRate());
    }
    else
    {
        if (! localReady.load (std::memory_order_acquire))
            return;
        sourceRate = localRate.load (std::memory_order_relaxed);
    }

    if (! (sourceRate > 0.0))
    {
        netStreamSeen = false;
        return;
    }

    const double ratio = sourceRate / rate;
    if (VodedeDriftControl::isNewRatio (ratio, lastRatio))
    {
        resampler.reset();
        smoothedRatio = ratio;
        lastRatio = ratio;
    }

    double useRatio = ratio;
    bool resampling = VodedeDriftControl::needsResampling (ratio);

    if (network)
    {
        // Drift control: steer the ratio so the jitter buffer stays at a depth that covers the
        // frames the host takes ahead of its clock and the network's jitter. The depth is judged
        // as it will be with the host back on its clock, so it does not swing with the rhythm.
        const double capacity = static_cast<double> (VodedeNetClient::kCapacityFrames);
        const double target = VodedeDriftControl::targetDepth (static_cast<double> (netClient.bufferTargetFrames()),
                                                               hostClock.largestLead() * ratio, capacity);
        const double lead = hostTiming.leadBefore * ratio;
        double depth = static_cast<double> (netClient.bufferDepthFrames());

        const bool lateStart = VodedeDriftControl::lateStart (depth, target, netStreamSeen, hostTiming.paused, lead);
        const bool young = netStreamAge < VodedeDriftControl::youngStreamSeconds * rate;
        const bool startsShort =
            netStreamSeen && VodedeDriftControl::startsShort (depth, target, netStartTarget, young, lead);

        if (VodedeDriftControl::needsResync (depth, target, lateStart || startsShort, capacity, lead))
        {
            // The stream starts here, or starts afresh at a target it rose to while young: the
            // ratio it was steering by to fill the shortage is not wanted any more.
            if (lateStart && ! netStreamSeen)
            {
                netStartTarget = target;
                netStreamAge = 0.0;
            }
            else if (startsShort)
            {
                netStartTarget = target;
                smoothedRatio = ratio;
            }
            netClient.resyncBuffer (static_cast<uint32_t> (VodedeDriftControl::resyncDepth (target, capacity, lead)));
            depth = static_cast<double> (netClient.bufferDepthFrames());
        }
        netDepth.store (static_cast<uint32_t> (depth), std::memory_order_relaxed);
        netStreamSeen = depth > 0.0;
        netStreamAge += n;

        smoothedRatio = VodedeDriftControl::steer (smoothedRatio, ratio, depth + lead, target);
        useRatio = smoothedRatio;
        resampling = true;
    }

    if (resampling)
    {
        renderResampled (buffer, n, useRatio, network);
        if (! network)
            netStreamSeen = false;
        return;
    }

    netStreamSeen = false;

    // Equal rates, local only: straight from the ring; what the ring lacks stays silent.
    const int produced = readLocal (outScratch.data(), n);
    writeOutput (buffer, 0, produced);
}

// Renders the block in pieces the prepared buffers can hold: at most one prepared block of
// output, and no more input than the FIFO holds for this ratio. Hosts do send blocks longer than
// they announced, and a source much faster than the host needs more input per output frame.
void VodedePluginProcessor::renderResampled (juce::AudioBuffer<float>& buffer, int frames, double ratio, bool network)
{
    // Worked out in double: a tiny ratio (a 1 Hz source from the network) makes the quotient far
    // larger than an int, and a ratio that is not a positive number makes no piece at all.
    const double byRatio = static_cast<double> (resampler.fifoCapacity() - 3) / ratio;
    if (! (byRatio >= 1.0))
        return;
    const int pieceMax =
        static_cast<int> (juce::jmin (static_cast<double> (resampler.maxRenderFrames()), std::floor (byRatio)));

    const int chunkMax = static_cast<int> (inScratch.size() / 2);

    for (int offset = 0; offset < frames;)
    {
        const int m = juce::jmin (pieceMax, frames - offset);
        const int need = static_cast<int> (std::ceil (m * ratio)) + 2;

        while (resampler.fifoAvailable() < need)
        {
            const int chunk = juce::jmin (need - resampler.fifoAvailable(), chunkMax);
            if (chunk < 1)
                break;
            const int got = network ? netClient.pull (inScratch.data(), chunk) : readLocal (inScratch.data(), chunk);
            if (got < 1)
                break;
            resampler.push (inScratch.data(), got);
        }

        resampler.padTo (need);
        resampler.render (outScratch.data(), m, ratio);
        writeOutput (buffer, offset, m);
        offset += m;
    }
}

// A rig or a damaged ring may deliver NaN or infinity, and one such sample in the host's mix can
// silence or wreck everything after this track: it leaves as silence. Checked here, on the way
// out, it also catches what the interpolator makes of one (it spreads over a few samples).
static inline float finiteOrSilence (float v)
{
    // NaN fails the comparison too.
    return std::abs (v) <= std::numeric_limits<float>::max() ? v : 0.0f;
}

// Left goes to channel 0 and right to every further channel, so a mono output carries left.
void VodedePluginProcessor::writeOutput (juce::AudioBuffer<float>& buffer, int offset, int frames)
{
    const int ch = buffer.getNumChannels();
    const float* src = outScratch.data();
    float* left = buffer.getWritePointer (0, offset);
    if (ch == 1)
    {
        for (int i = 0; i < frames; ++i)
            left[i] = finiteOrSilence (src[2 * i]);
        return;
    }

    float* right = buffer.getWritePointer (1, offset);
    for (int i = 0; i < frames; ++i)
    {
        left[i] = finiteOrSilence (src[2 * i]);
        right[i] = finiteOrSilence (src[2 * i + 1]);
    }
    for (int c = 2; c < ch; ++c)
        std::copy (right, right + frames, buffer.getWritePointer (c, offset));
}

//==============================================================================
// Saved state.

void VodedePluginProcessor::getStateInformation (juce::MemoryBlock& block)
{
    juce::String host, password;
    bool typed = false;
    std::optional<RestoredMode> pending;
    {
        const std::lock_guard<std::mutex> g (targetLock);
        host = netHost;
        password = netPassword;
        typed = passwordTypedHere();
        pending = pendingMode;
    }

    // A restore whose switch of source is still on its way to the message thread saves as it
    // will stand; a local mode leaves no connection asked for.
    const bool network = pending ? pending->network : getSourceMode() == SourceMode::Network;
    const bool engaged = pending ? pending->network && pending->engaged : isNetworkEngaged();

    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("mode", network ? 1 : 0, nullptr);
    tree.setProperty ("engaged", engaged ? 1 : 0, nullptr);
    tree.setProperty ("host", host, nullptr);
    tree.setProperty ("stream", static_cast<int> (getStreamId()), nullptr);

    juce::MemoryOutputStream out (block, false);
    tree.writeToStream (out);
    out.flush();

    if (typed)
        savePassword (host, password);
}

// The password goes to the credential store, never into the project. Several instances may play
// streams of one rig, so the entry keeps the password last typed, in whichever instance: an
// instance writes only a password typed in its own window, and otherwise leaves the entry to the
// others and uses it as it stands when it next connects. Hosts save often; a save with nothing
// typed since asks the store nothing.
//
// Typed here: the password differs from the entry as this instance knows it. Without a known
// entry for the rig, a password given counts as typed, and an empty one leaves the entry alone:
// a store that could not be read at restore, another rig's instance with no password, or an
// earlier project's empty one remove nothing.
bool VodedePluginProcessor::passwordTypedHere() const
{
    if (knownEntry && knownEntry->host == netHost)
        return netPassword != knownEntry->password;
    return netPassword.isNotEmpty();
}

void VodedePluginProcessor::savePassword (const juce::String& host, const juce::String& password)
{
    // A store that ran out of time is not waited on again until it has answered; a later save
    // writes what this one leaves.
    if (host.isEmpty() || ! VodedeCredentialStore::isAnswering())
        return;

    // An empty password removes the entry: the user emptied it for this rig.
    if (VodedeCredentialStore::store (host, password))
    {
        const std::lock_guard<std::mutex> g (targetLock);
        if (netHost == host)
            knownEntry = KnownEntry { host, password };
    }
}

void VodedePluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 0)
        return;
    const auto state = readVodedeSavedState (data, static_cast<size_t> (sizeInBytes));
    if (! state)
        return;

    const auto host = state->host.value_or (juce::String());
    juce::String password;
    std::optional<KnownEntry> known;
    bool late = false;
    if (state->password && state->password->isNotEmpty())
    {
        // Projects saved by earlier versions kept the password in the clear: move it to the store,
        // or with the next save where the store does not take it now.
        password = *state->password;
        if (host.isNotEmpty() && VodedeCredentialStore::store (host, password))
            known = KnownEntry { host, password };
    }
    else if (host.isNotEmpty())
    {
        // An earlier project's empty password means none was typed then, not that the entry goes.
        const auto found = VodedeCredentialStore::lookup (host);
        password = found.value_or (juce::String());
        if (found)
            known = KnownEntry { host, password };
        else // ran out of time: the timer looks again once the store answers
            late = ! VodedeCredentialStore::isAnswering();
    }

    const RestoredMode mode { state->mode.value_or (0) == 1, state->engaged.value_or (0) == 1 };
    {
        const std::lock_guard<std::mutex> g (targetLock);
        netHost = host;
        netPassword = password;
        knownEntry = known;
        lookupLate = late;
        pendingMode = mode;
    }
    streamId.store (static_cast<uint32_t> (juce::jmax (1, state->stream.value_or (1))), std::memory_order_relaxed);

    // The sources are started and stopped on the message thread only, as the window does it.
    // From another thread the switch is posted there and this returns at once, so neither side
    // waits for the other.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr
        || juce::MessageManager::existsAndIsCurrentThread())
        applyRestoredMode();
    else
        restoreOnMessageThread.triggerAsyncUpdate();
}

// On the message thread: the last restore's mode, once.
void VodedePluginProcessor::applyRestoredMode()
{
    std::optional<RestoredMode> mode;
    {
        const std::lock_guard<std::mutex> g (targetLock);
        std::swap (mode, pendingMode);
    }
    if (! mode)
        return;

    netEngaged.store (mode->engaged, std::memory_order_relaxed);
    // The restore has just read the entry.
    switchSource (mode->network ? SourceMode::Network : SourceMode::Local, false);
    restores.fetch_add (1, std::memory_order_release);
}

// The rig whose entry a take-up looks for: none when the password was typed here (it is the
// user's) or there is no rig. Message thread.
std::optional<juce::String> VodedePluginProcessor::entryToTakeUp()
{
    const std::lock_guard<std::mutex> g (targetLock);
    if (passwordTypedHere() || netHost.isEmpty())
    {
        lookupLate = false;
        return std::nullopt;
    }
    return netHost;
}

// What a lookup for host gave, into the instance: the entry's password when it was answered, and
// whether it is to be made again. True when the password changed. Message thread.
bool VodedePluginProcessor::takeUp (const juce::String& host, const std::optional<juce::String>& found, bool late)
{
    const std::lock_guard<std::mutex> g (targetLock);
    // The window, or a restore from another thread, may have moved on meanwhile.
    if (netHost != host || passwordTypedHere())
        return false;
    lookupLate = late;
    if (! found)
        return false;
    knownEntry = KnownEntry { host, *found };
    const bool changed = netPassword != *found;
    netPassword = *found;
    return changed;
}

// An instance whose password was not typed here uses the rig's entry as it stands when it
// connects: another instance's window may have changed it. A store that ran out of time is not
// waited on; the entry is looked up once it answers. Message thread.
void VodedePluginProcessor::takeUpStoredPassword()
{
    const auto host = entryToTakeUp();
    if (! host)
        return;
    const auto found = VodedeCredentialStore::isAnswering() ? VodedeCredentialStore::lookup (*host) : std::nullopt;
    takeUp (*host, found, ! found && ! VodedeCredentialStore::isAnswering());
}

// Message thread, at each tick: a lookup that ran out of time is made again in the background once
// the store answers, so that a store stuck again holds up no tick. When the password it finds is
// new and the rig refused the one used, or its handshake is still going, the instance connects
// again with it.
void VodedePluginProcessor::lookAgainForPassword()
{
    if (lateLookup != nullptr)
    {
        LateLookup::Answer answer;
        {
            const std::lock_guard<std::mutex> g (lateLookup->lock);
            if (! lateLookup->answer)
                return;
            answer = *lateLookup->answer;
        }
        lateLookup.reset();

        const auto status = netClient.status();
        if (takeUp (answer.host, answer.found, answer.late) && getSourceMode() == SourceMode::Network
            && isNetworkEngaged()
            && (status == VodedeNetClient::Status::WrongPassword || status == VodedeNetClient::Status::Connecting))
            netClient.connect (networkHost(), rigPort, networkPassword(), getStreamId());
        return;
    }

    {
        const std::lock_guard<std::mutex> g (targetLock);
        if (! lookupLate)
            return;
    }
    const auto host = entryToTakeUp();
    if (! host || ! VodedeCredentialStore::isAnswering())
        return;

    auto pending = std::make_shared<LateLookup>();
    if (VodedeBackgroundJobs::start (
            [pending, host = *host]
            {
                const auto found = VodedeCredentialStore::lookup (host);
                const bool late = ! found && ! VodedeCredentialStore::isAnswering();
                const std::lock_guard<std::mutex> g (pending->lock);
                pending->answer = LateLookup::Answer { host, found, late };
            }))
        lateLookup = std::move (pending);
}

void VodedePluginProcessor::connectToRig (uint32_t stream)
{
    takeUpStoredPassword();
    netClient.connect (networkHost(), rigPort, networkPassword(), stream);
}

//==============================================================================
// Control operations and status.

void VodedePluginProcessor::setSourceMode (SourceMode mode) { switchSource (mode, true); }

void VodedePluginProcessor::switchSource (SourceMode mode, bool takeUpPassword)
{
    if (mode == SourceMode::Network)
    {
        mdnsBrowser.start();
        if (isNetworkEngaged())
        {
            if (takeUpPassword)
                takeUpStoredPassword();
            netClient.connect (networkHost(), rigPort, networkPassword(), getStreamId());
        }
    }
    else
    {
        netClient.disconnect();
        netEngaged.store (false, std::memory_order_relaxed);
        mdnsBrowser.stop();
    }

    // Last: until now the audio callback keeps reading the previous source.
    sourceMode.store (mode, std::memory_order_release);
}

void VodedePluginProcessor::setStreamId (uint32_t id)
{
    if (id == 0)
        id = 1;
    if (id == getStreamId())
        return;

    streamId.store (id, std::memory_order_relaxed);

    if (getSourceMode() == SourceMode::Network)
    {
        if (isNetworkEngaged())
            connectToRig (id);
        return;
    }

    // The old stream's region closes at once; the next tick opens the new one.
    closeLocalSource();
}

juce::String VodedePluginProcessor::networkHost() const
{
    const std::lock_guard<std::mutex> g (targetLock);
    return netHost;
}

juce::String VodedePluginProcessor::networkPassword() const
{
    const std::lock_guard<std::mutex> g (targetLock);
    return netPassword;
}

void VodedePluginProcessor::setNetworkTarget (const juce::String& host, const juce::String& password)
{
    {
        const std::lock_guard<std::mutex> g (targetLock);
        netHost = host;
        netPassword = password;
    }

    if (getSourceMode() == SourceMode::Network && isNetworkEngaged())
        connectToRig (getStreamId());
}

void VodedePluginProcessor::connectNetwork()
{
    netEngaged.store (true, std::memory_order_relaxed);
    mdnsBrowser.start();
    connectToRig (getStreamId());
}

void VodedePluginProcessor::disconnectNetwork()
{
    netEngaged.store (false, std::memory_order_relaxed);
    netClient.disconnect();
}

std::optional<DiscoveredRig> VodedePluginProcessor::matchingRig() const
{
    const auto host = networkHost();
    for (auto& rig : mdnsBrowser.snapshot())
        if (rig.host == host || rig.name == host)
            return rig;
    return std::nullopt;
}

std::vector<VodedeMdnsStream> VodedePluginProcessor::availableStreams() const
{
    std::vector<VodedeMdnsStream> result;

    if (getSourceMode() == SourceMode::Network)
    {
        if (auto rig = matchingRig())
            return rig->streams;

        for (uint32_t id = 1; id <= 8; ++id)
            result.push_back ({ id, {} });
        return result;
    }

    for (const auto id : VodedeShmReader::advertisedStreamIds())
        result.push_back ({ id, {} });
    return result;
}

bool VodedePluginProcessor::isConnected() const
{
    if (getSourceMode() == SourceMode::Network)
        return netClient.isLive();
    return localReady.load (std::memory_order_relaxed);
}

juce::String VodedePluginProcessor::statusText() const
{
    if (getSourceMode() == SourceMode::Network)
    {
        if (! isNetworkEngaged())
            return "Not connected";

        using Status = VodedeNetClient::Status;
        switch (netClient.status())
        {
            case Status::Idle:
                return "Enter the rig address";
            case Status::Connecting:
                return netClient.packetsReceived() > 0 ? utf8 ("Stream stalled, reconnecting\xe2\x80\xa6")
                                                       : utf8 ("Connecting to rig\xe2\x80\xa6");
            case Status::Receiving:
                return "Receiving over network";
            case Status::WrongPassword:
                return "Wrong password";
            case Status::AtDawLimit:
                return "Rig is at its DAW limit";
            case Status::NoResponse:
                return utf8 (
                    "No response from rig. Check the address, and that network send is on in the rig's Vodede Out card.");
        }
        return {};
    }

    if (shmReader.connected() && localWriterAdvancing())
        return resamplingLocal ? "Receiving from Corvane (local, resampling)" : "Receiving from Corvane (local)";

    const auto id = getStreamId();
    if (VodedeShmReader::peekAdvertName (id).isNotEmpty())
        return utf8 ("Connecting\xe2\x80\xa6");
    if (! VodedeShmReader::advertisedStreamIds().empty())
        return "The rig is not sending stream " + juce::String (id);
    return "No local rig found";
}

uint32_t VodedePluginProcessor::rigPluginVersion() const
{
    if (getSourceMode() == SourceMode::Network)
    {
        const auto rig = matchingRig();
        return rig ? rig->pluginVersion : 0u;
    }
    return VodedeShmReader::advertisedPluginVersion();
}

juce::String VodedePluginProcessor::rigPluginVersionText() const
{
    const auto code = rigPluginVersion();
    if (code == 0)
        return {};
    return juce::String ((code >> 16) & 0xff) + "." + juce::String ((code >> 8) & 0xff) + "."
           + juce::String (code & 0xff);
}

bool VodedePluginProcessor::isOutdated() const
{
    return vodedePluginIsOutdated (currentVodedePluginVersionCode(), rigPluginVersion());
}

//==============================================================================
// Local source: the timer supervises the region; the audio thread reads it in brackets.

namespace
{
// The rig writes in chunks of its own audio callback and the host's blocks come with some jitter:
// the local reader keeps this much ring time clear on both sides, behind the writer so a block
// never runs dry, and ahead of it so a slot being written is never read.
constexpr double localWriterAllowanceSeconds = 0.006;

// Sample rates that audio hardware uses; a ring outside them is not played.
constexpr uint32_t localMinRate = 8000;
constexpr uint32_t localMaxRate = 768000;

uint32_t localAllowanceFrames (double ringRate)
{
    return static_cast<uint32_t> (std::ceil (ringRate * localWriterAllowanceSeconds));
}
} // namespace

void VodedePluginProcessor::timerCallback()
{
    lookAgainForPassword();

    if (getSourceMode() != SourceMode::Local)
    {
        if (shmReader.connected())
            closeLocalSource();
        return;
    }

    const auto advertName = VodedeShmReader::peekAdvertName (getStreamId());
    const bool alive = advertName.isNotEmpty() && VodedeShmReader::advertPidAlive();

    // A ready source that still matches the advertisement is left alone: no reopen, no resync.
    // Open but not ready means an earlier hand-over could not finish; it is finished below. A
    // region the rig made shorter is handed back as well.
    if (shmReader.connected() && alive && shmReader.name() == advertName && localReady.load (std::memory_order_relaxed)
        && shmReader.intact())
    {
        noteLocalProgress();
        resamplingLocal = static_cast<uint32_t> (localRate.load (std::memory_order_relaxed))
                          != static_cast<uint32_t> (hostRate.load (std::memory_order_relaxed));
        return;
    }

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

    if (! shmReader.ringFits (channels, frames) || ! localRingUsable (frames, rate))
        return;

    ringReader.emplace (&header->writePos, shmReader.getRing(), frames, channels);
    ringReader->resyncToLatest (localLagFrames (frames, static_cast<double> (rate)));
    localPlacePending = true;
    localRefilling = false;
    localRingFrames = frames;
    localRate.store (static_cast<double> (rate), std::memory_order_relaxed);
    resamplingLocal = rate != static_cast<uint32_t> (hostRate.load (std::memory_order_relaxed));

    localLastWritePos = header->writePos.load (std::memory_order_acquire);
    localLastProgressMs = juce::Time::getMillisecondCounter();
}

// Frames the local reader sits behind the writer after a resync: 15 ms of ring frames, or the
// largest lead the host takes ahead of its clock lately (its block included) plus the margin
// where that is more; never so many that the margin is lost twice over ahead of the writer (once
// for the jitter of the reads, once for the slots being written).
uint32_t VodedePluginProcessor::localLagFrames (uint32_t ringFrames, double ringRate) const
{
    const auto margin = static_cast<uint64_t> (localMarginFrames (ringFrames, ringRate));
    const auto floor = static_cast<uint64_t> (ringRate * localLagSeconds);
    const auto wanted = std::max<uint64_t> (floor, localLeadFrames (ringRate) + margin);
    const auto room = ringFrames > 2 * margin ? ringFrames - 2 * margin : 0;
    return static_cast<uint32_t> (std::min (wanted, room));
}

// The ring time kept clear on each side of the reader: the writer allowance where the ring holds
// a block with it three times over; in a ring that does not, a third of what the block leaves
// free (a rig with so small a ring writes in small chunks), and never less than an eighth of the
// ring, so that blocks too long for the ring still play what it can give without tearing.
uint32_t VodedePluginProcessor::localMarginFrames (uint32_t ringFrames, double ringRate) const
{
    const auto ring = static_cast<int64_t> (ringFrames);
    const auto spare = (ring - static_cast<int64_t> (localBlockFrames (ringRate))) / 3;
    const auto margin = std::min<int64_t> (localAllowanceFrames (ringRate), std::max (spare, ring / 8));
    return static_cast<uint32_t> (std::max<int64_t> (margin, 0));
}

// A ring is played when its rate is one audio hardware uses (the audio path's work grows with
// the rate: an absurd one would miss the host's deadline) and it keeps the writer allowance on
// both sides of the reader. The host's blocks play no part: a ring too small for them plays what
// it can give.
bool VodedePluginProcessor::localRingUsable (uint32_t ringFrames, uint32_t ringRate)
{
    return ringRate >= localMinRate && ringRate <= localMaxRate
           && ringFrames > 2ull * localAllowanceFrames (static_cast<double> (ringRate));
}

// Ring frames one block the host really sends takes, with the resampler's margin; 0 before the
// first block.
uint64_t VodedePluginProcessor::localBlockFrames (double ringRate) const
{
    const auto block = static_cast<double> (hostBlocks.largest());
    const auto rate = hostRate.load (std::memory_order_relaxed);
    return block > 0.0 && rate > 0.0 ? static_cast<uint64_t> (std::ceil (block * ringRate / rate)) + 2 : 0;
}

// Ring frames the largest lead the host takes lately stands for, counted from its least-ahead
// block start (the reader may be placed at any block), with the resampler's margin; 0 before the
// first block.
uint64_t VodedePluginProcessor::localLeadFrames (double ringRate) const
{
    const auto lead = hostClock.largestReach();
    const auto rate = hostRate.load (std::memory_order_relaxed);
    // The lead is a difference of large sums: a hair over a whole frame is that frame.
    return lead > 0.0 && rate > 0.0 ? static_cast<uint64_t> (std::ceil (lead * ringRate / rate - 1.0e-6)) + 2 : 0;
}

void VodedePluginProcessor::noteLocalProgress()
{
    const auto* header = shmReader.getHeader();
    if (header == nullptr)
        return;

    const auto position = header->writePos.load (std::memory_order_acquire);
    if (position != localLastWritePos)
    {
        localLastWritePos = position;
        localLastProgressMs = juce::Time::getMillisecondCounter();
    }
}

// The writer moved within the last half second, as far as the ticks have seen.
bool VodedePluginProcessor::localWriterAdvancing() const
{
    return juce::Time::getMillisecondCounter() - localLastProgressMs < 500;
}

// Control side of the hand-over: nothing is unmapped while the audio thread is inside a read.
// When a read is still under way after the bounded wait, the ring stays mapped with its reader
// (ready stays clear, so no new read starts) and the caller tries again at a later tick. Returns
// true once the reader is dropped and the region closed.
bool VodedePluginProcessor::closeLocalSource()
{
    if (! localHandOver.retire())
        return false;

    ringReader.reset();
    shmReader.close();
    return true;
}

int VodedePluginProcessor::readLocal (float* dst, int frames)
{
    const corvane::VodedeHandOver::Bracket bracket (localHandOver);
    if (! bracket || ! ringReader.has_value())
        return 0;

    const auto ringRate = localRate.load (std::memory_order_relaxed);
    const auto margin = localMarginFrames (localRingFrames, ringRate);
    const auto lag = localLagFrames (localRingFrames, ringRate);

    // The first read after the ring opened, and a reader behind by more than the ring holds less
    // the room the writer may be writing in: to the lag for the blocks the host sends, before the
    // slots being read are written again.
    if (localPlacePending || ringReader->available() > (localRingFrames > margin ? localRingFrames - margin : 0u))
    {
        ringReader->resyncToLatest (lag);
        localPlacePending = false;
        localRefilling = false;
    }

    // A read that reached the writer (a rig on a slower clock, a writer late or stopped) resumes
    // only once the lag has built up again: one short silence each time, with no frame skipped or
    // repeated, instead of a partial block on every block from then on.
    if (localRefilling)
    {
        if (ringReader->available() < lag)
            return 0;
        localRefilling = false;
    }

    const auto wanted = static_cast<uint32_t> (juce::jmax (frames, 0));
    const auto got = ringReader->read (dst, wanted);
    localRefilling = got < wanted;
    return static_cast<int> (got);
}

uint32_t VodedePluginProcessor::targetLatencyFrames() const
{
    return static_cast<uint32_t> (hostRate.load (std::memory_order_relaxed) * localLagSeconds);
}

} // namespace corvane::vodede

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new corvane::vodede::VodedePluginProcessor(); }

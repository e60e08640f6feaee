/*
 * Turns the rig's ring and the plug-in's output into figures a test can check. renderLocalStream
 * maps the ring header through RingWatch and runs the plug-in until its output turns audible. From
 * then on it paces every block on the ring's write position, so the host never asks for frames the
 * rig has not written. measureTone and firstSound read the resulting buffer, and writeWav stores
 * it. advertisedRegionOfStreamOne supplies the region name, and engageNetworkRig switches the
 * source through a state restore instead.
 */
#include "HostAudio.h"

#include <cmath>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "HostKit.h"
#include "plugin/VodedeRingReader.h"
#include "support/AdvertFile.h"

namespace vodedehost
{
ToneFigures measureTone (const float* x, int n, double rate)
{
    // All figures stay zero for fewer than 3 samples, since the click test needs a neighbour on
    // each side.
    ToneFigures f;
    if (n < 3)
        return f;

    double energy = 0.0;
    for (int i = 0; i < n; ++i)
        energy += (double) x[i] * x[i];
    // For a sine of peak A the mean square is A²/2, so √(2·mean square) gives A back.
    f.amplitude = std::sqrt (2.0 * energy / n);

    // Rising zero crossings, placed between samples by linear interpolation.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = 1; i < n; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // The crossing lies where the line from x[i-1] to x[i] meets zero: with -0.1 then 0.3
            // it is a quarter of the way, at i - 0.75.
            const double at = (i - 1) + (double) -x[i - 1] / ((double) x[i] - x[i - 1]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    // Between the first and last crossing lie crossings - 1 whole periods: 11 crossings at 10.0
    // and 490.0 at 48000 Hz give 10 periods in 480 samples, so 1000 Hz. With fewer than 2 the
    // frequency stays 0.
    if (crossings >= 2)
        f.frequencyHz = (crossings - 1) * rate / (last - first);

    const double w = 2.0 * juce::MathConstants<double>::pi * f.frequencyHz / rate;
    // A sine's second difference peaks near A·w², so three times that plus a floor flags only real
    // jumps: at 1000 Hz and 48000 Hz w² ≈ 0.0171, and a 0.5 peak gives a limit of about 0.0277.
    // With no frequency found, only the 0.002 floor applies.
    const double limit = 3.0 * f.amplitude * w * w + 2.0e-3;
    for (int i = 1; i + 1 < n; ++i)
        if (std::abs ((double) x[i + 1] - 2.0 * x[i] + x[i - 1]) > limit)
            ++f.clicks;

    int run = 0;
    for (int i = 0; i < n; ++i)
    {
        // run counts consecutive near-zero samples. A gap is counted once when the run reaches 32,
        // adding those 32 to silentSamples, and each later sample of the run adds one. A run of 40
        // gives one gap of 40 samples; a run of 31 gives none.
        run = std::abs (x[i]) < 1.0e-4f ? run + 1 : 0;
        f.gaps += run == 32 ? 1 : 0;
        f.silentSamples += run == 32 ? 32 : (run > 32 ? 1 : 0);
    }
    return f;
}

RingWatch::RingWatch (const juce::String& shmName)
{
    // Only the header is mapped, read-only; if opening or mapping fails, header stays null and the
    // getters return 0.
    const int fd = ::shm_open (shmName.toRawUTF8(), O_RDONLY, 0);
    if (fd < 0)
        return;
    void* p = ::mmap (nullptr, sizeof (corvane::VodedeShmHeader), PROT_READ, MAP_SHARED, fd, 0);
    ::close (fd);
    if (p != MAP_FAILED)
        header = static_cast<const corvane::VodedeShmHeader*> (p);
}

RingWatch::~RingWatch()
{
    if (header != nullptr)
        ::munmap (const_cast<corvane::VodedeShmHeader*> (header), sizeof (corvane::VodedeShmHeader));
}

uint64_t RingWatch::writePosition() const
{
    return header != nullptr ? header->writePos.load (std::memory_order_acquire) : 0;
}

uint32_t RingWatch::sampleRate() const { return header != nullptr ? header->sampleRate : 0; }

juce::String advertisedRegionOfStreamOne()
{
    const auto file =
        vodedetest::advertFileIn (juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
    // A missing file parses to a void var, so both lookups below fall through to an empty string.
    const auto root = juce::JSON::parse (file.loadFileAsString());
    // With a streams object the name comes from its entry "1"; otherwise shmName is read from the
    // top level.
    if (auto* streams = root.getProperty ("streams", {}).getDynamicObject())
        return streams->getProperty ("1").getProperty ("shmName", {}).toString();
    return root.getProperty ("shmName", {}).toString();
}

bool renderLocalStream (juce::AudioPluginInstance& plugin, double hostRate, int block, const juce::String& shmName,
                        double seconds, juce::AudioBuffer<float>& out, juce::String& error)
{
    RingWatch ring (shmName);
    if (! ring.isOpen() || ring.sampleRate() == 0)
    {
        error = "cannot map the rig's region " + shmName;
        return false;
    }

    auto& mm = *juce::MessageManager::getInstance();
    const int channels = plugin.getTotalNumOutputChannels();
    // The buffer is processed in place, so it takes the larger of the input and output channel
    // counts.
    juce::AudioBuffer<float> buffer (juce::jmax (channels, plugin.getTotalNumInputChannels()), block);
    juce::MidiBuffer midi;
    // Ring frames one host block consumes: 512 frames at 48000 Hz from a 44100 Hz ring is 470.4.
    const double framesPerBlock = block * ring.sampleRate() / hostRate;
    // Rounded up to whole blocks: 3 s at 48000 Hz in blocks of 512 is 281.25, so 282 blocks and
    // 144384 frames.
    const int blocks = (int) std::ceil (seconds * hostRate / block);
    out.setSize (channels, blocks * block);

    // Until the plug-in's timer opens the ring, its blocks are silent.
    const auto giveUp = juce::Time::getMillisecondCounter() + 5000;
    for (;;)
    {
        // Pumping messages lets the plug-in's timer open the ring. The first audible block stays
        // in buffer and becomes output block 0, which is why b = 0 below processes nothing.
        mm.runDispatchLoopUntil (5);
        plugin.processBlock (buffer, midi);
        if (buffer.getMagnitude (0, block) > 0.0f)
            break;
        if (juce::Time::getMillisecondCounter() > giveUp)
        {
            error = "the plug-in played nothing within 5 s";
            return false;
        }
    }

    // From here the plug-in's reader is behind `start`: wait for each block's frames (and a few
    // more for the interpolator) before asking for it.
    const uint64_t start = ring.writePosition();
    for (int b = 0; b < blocks; ++b)
    {
        if (b > 0)
        {
            // Block b runs only once the rig has written b blocks' worth past start plus 8 spare
            // frames: for b = 1 at 470.4 frames per block, that is start + 479. Each wait gives up
            // after 2 s.
            const auto needed = start + (uint64_t) std::ceil (b * framesPerBlock) + 8;
            const auto limit = juce::Time::getMillisecondCounter() + 2000;
            while (ring.writePosition() < needed)
            {
                mm.runDispatchLoopUntil (1);
                if (juce::Time::getMillisecondCounter() > limit)
                {
                    error = "the rig stopped writing";
                    return false;
                }
            }
            plugin.processBlock (buffer, midi);
        }
        for (int c = 0; c < channels; ++c)
            out.copyFrom (c, b * block, buffer, c, 0, block);
    }
    return true;
}

int firstSound (const juce::AudioBuffer<float>& audio)
{
    const auto* x = audio.getReadPointer (0);
    int i = 0;
    while (i < audio.getNumSamples() && std::abs (x[i]) < 1.0e-3f)
        ++i;
    return i;
}

void engageNetworkRig (juce::AudioPluginInstance& plugin, const juce::String& address)
{
    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("mode", 1, nullptr);
    tree.setProperty ("engaged", 1, nullptr);
    tree.setProperty ("host", address, nullptr);
    tree.setProperty ("stream", 1, nullptr);
    juce::MemoryBlock raw;
    // raw is written in place; flushing trims it to the bytes actually written before it is handed
    // on.
    juce::MemoryOutputStream stream (raw, false);
    tree.writeToStream (stream);
    stream.flush();
    restoreComponentState (plugin, raw);
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const auto channels = (uint32_t) audio.getNumChannels();
    const auto frames = (uint32_t) audio.getNumSamples();
    // Two bytes per sample per channel: 48000 stereo frames make 192000 data bytes and a RIFF size
    // of 192036, 36 being the header after the RIFF size field.
    const uint32_t dataBytes = frames * channels * 2;
    const auto rate = (uint32_t) sampleRate;

    juce::MemoryOutputStream o;
    // MemoryOutputStream writes integers little-endian, as WAV requires.
    o.write ("RIFF", 4);
    o.writeInt ((int) (36 + dataBytes));
    o.write ("WAVEfmt ", 8);
    o.writeInt (16);
    o.writeShort (1); // PCM
    o.writeShort ((short) channels);
    o.writeInt ((int) rate);
    o.writeInt ((int) (rate * channels * 2));
    o.writeShort ((short) (channels * 2));
    o.writeShort (16);
    o.write ("data", 4);
    o.writeInt ((int) dataBytes);
    // Frames are interleaved, and samples are clamped to ±1 before scaling, so 1.0 becomes 32767.
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            o.writeShort (
                (short) juce::roundToInt (juce::jlimit (-1.0f, 1.0f, audio.getSample ((int) c, (int) i)) * 32767.0f));

    file.deleteFile();
    return file.replaceWithData (o.getData(), o.getDataSize());
}
} // namespace vodedehost

// The processor over a crafted local rig: an advertisement and a shared-memory object whose header,
// advertised and real sizes, write position and samples come from the input, with the timer's
// ticks (poll, the region's checks, rebuildRing), the host's blocks (readLocal with its resync,
// direct and resampled rendering), a writer that moves, an object that shrinks or grows under the
// mapping and new host rates and blocks in between. The host must live through all of it and get
// only finite samples.
//
// Input: byte 0 flags (bit 0: a wrong magic, bit 1: a wrong layout version, bits 2-3: host rate,
// bit 4: the advertisement gives its own channels and frames rather than the header's), byte 1
// channels (modulo 5), u32 sample rate, byte ring frames as a power of two (modulo 18), u64 write
// position, byte host block (16 frames a step), byte advertised channels, u32 advertised frames;
// then records of one op byte, a 16-bit little-endian length and that many bytes (fewer at the
// end). Op modulo 5: 0 a timer tick, 1 a host block of (first byte + 1) × 8 frames, 2 the writer
// writes the record's bytes as samples and moves on by as many frames as they fill (the first two
// bytes, when there are no more, say how far it jumps), 3 the object is resized to the u32 at the
// record's start (modulo the advertised size + 1), 4 a new prepareToPlay at the rate and block the
// first two bytes choose.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "FuzzRecords.h"
#include "plugin/VodedePluginProcessor.h"
#include "tests/support/ProcessorTestAccess.h"

using corvane::vodede::VodedePluginProcessor;
using corvane::vodede::VodedeProcessorTestAccess;

namespace
{
constexpr double hostRates[] = { 48000.0, 44100.0, 96000.0, 22050.0 };
// The object is never made larger than this, whatever the header claims.
constexpr size_t maxObjectBytes = 1 << 20;
constexpr int maxOps = 64;

struct Reader
{
    const uint8_t* data;
    size_t size;

    uint64_t take (int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes && size > 0; ++i, --size)
            v |= static_cast<uint64_t> (*data++) << (8 * i);
        return v;
    }
};

// The rig's side of the object: a writable mapping of whatever size it has now.
struct RigObject
{
    std::string name;
    size_t bytes = 0;
    uint8_t* map = nullptr;

    bool create (size_t size)
    {
        ::shm_unlink (name.c_str());
        const int fd = ::shm_open (name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0)
            return false;
        ::close (fd);
        return resize (size);
    }

    bool resize (size_t size)
    {
        if (map != nullptr)
            ::munmap (map, bytes);
        map = nullptr;
        bytes = 0;
        const int fd = ::shm_open (name.c_str(), O_RDWR, 0);
        if (fd < 0)
            return false;
        bool ok = ::ftruncate (fd, static_cast<off_t> (size)) == 0;
        if (ok && size > 0)
        {
            void* m = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ok = m != MAP_FAILED;
            if (ok)
            {
                map = static_cast<uint8_t*> (m);
                bytes = size;
            }
        }
        ::close (fd);
        return ok;
    }

    // The header's write position, where the object still holds it.
    std::atomic<uint64_t>* position() const
    {
        return map != nullptr && bytes >= 48 ? reinterpret_cast<std::atomic<uint64_t>*> (map + 40) : nullptr;
    }

    ~RigObject()
    {
        if (map != nullptr)
            ::munmap (map, bytes);
        ::shm_unlink (name.c_str());
    }
};

void playBlock (VodedePluginProcessor& processor, int frames)
{
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            check (std::isfinite (buffer.getSample (c, i)));
}

juce::File advertFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Corvane")
        .getChildFile ("vodede-local.json");
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The advertisement goes into a folder of this process's own.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("vodede-fuzz-local-" + juce::String (::getpid()));
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_CONFIG_HOME");
    advertFile().getParentDirectory().createDirectory();
    juce::MessageManager::getInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    Reader in { data, size };
    const auto flags = static_cast<uint8_t> (in.take (1));
    const auto channels = static_cast<uint32_t> (in.take (1) % 5);
    const auto sampleRate = static_cast<uint32_t> (in.take (4));
    const auto ringFrames = uint32_t { 1 } << (in.take (1) % 18);
    const auto writePos = in.take (8);
    int block = static_cast<int> (in.take (1) + 1) * 16;
    auto advertChannels = static_cast<uint32_t> (in.take (1));
    auto advertFrames = static_cast<uint32_t> (in.take (4));
    if ((flags & 16) == 0)
    {
        advertChannels = channels;
        advertFrames = ringFrames;
    }
    double rate = hostRates[(flags >> 2) & 3];

    RigObject object;
    object.name = "/vodede-fuzz-local-" + std::to_string (::getpid());
    const auto advertised = corvane::vodedeShmBytes (advertFrames, advertChannels);
    if (! object.create (std::min (advertised, maxObjectBytes)) || object.bytes < 64)
        return 0;

    corvane::VodedeShmHeader header {};
    header.magic = (flags & 1) != 0 ? 0x43564253u : corvane::VodedeShmHeader::expectedMagic;
    header.version = (flags & 2) != 0 ? 2u : corvane::VodedeShmHeader::expectedVersion;
    header.channels = channels;
    header.sampleRate = sampleRate;
    header.ringFrames = ringFrames;
    std::memcpy (object.map, &header, sizeof (header));
    object.position()->store (writePos);

    const juce::String advert = "{\"pid\": " + juce::String (::getpid())
                                + ", \"pluginVersion\": \"1.1.0\", \"streams\": {\"1\": {\"shmName\": \""
                                + juce::String (object.name) + "\", \"channels\": " + juce::String (advertChannels)
                                + ", \"ringFrames\": " + juce::String (advertFrames) + "}}}";
    check (advertFile().replaceWithText (advert));

    VodedePluginProcessor processor;
    processor.prepareToPlay (rate, block);

    FuzzRecords records (in.data, in.size);
    uint8_t op = 0;
    std::vector<uint8_t> bytes;
    // A bound on the work of one input: every tick opens files and maps the region afresh.
    for (int left = maxOps; left > 0 && records.next (op, bytes); --left)
    {
        switch (op % 5)
        {
            case 0:
                VodedeProcessorTestAccess::tick (processor);
                break;
            case 1:
                playBlock (processor, bytes.empty() ? block : (bytes[0] + 1) * 8);
                break;
            case 2:
            {
                auto* position = object.position();
                if (position == nullptr)
                    break;
                // Samples go where the header's own numbers put them, as far as the object holds.
                const size_t frameBytes = 4 * static_cast<size_t> (channels);
                uint64_t frames = frameBytes > 0 ? bytes.size() / frameBytes : 0;
                for (uint64_t f = 0; f < frames; ++f)
                {
                    const uint64_t slot = (position->load() + f) % ringFrames;
                    const size_t at = 64 + static_cast<size_t> (slot) * frameBytes;
                    if (at + frameBytes <= object.bytes)
                        std::memcpy (object.map + at, bytes.data() + f * frameBytes, frameBytes);
                }
                if (frames == 0 && bytes.size() >= 2)
                    frames = static_cast<uint64_t> (bytes[0] | bytes[1] << 8) << (bytes.size() > 2 ? bytes[2] % 48 : 0);
                position->fetch_add (frames);
                break;
            }
            case 3:
            {
                Reader r { bytes.data(), bytes.size() };
                const auto to = static_cast<size_t> (r.take (4)) % (std::min (advertised, maxObjectBytes) + 1);
                object.resize (to);
                break;
            }
            default:
                if (bytes.size() >= 2)
                {
                    rate = hostRates[bytes[0] & 3];
                    block = (bytes[1] + 1) * 16;
                    processor.prepareToPlay (rate, block);
                }
                break;
        }
    }
    VodedeProcessorTestAccess::tick (processor);
    playBlock (processor, block);
    return 0;
}

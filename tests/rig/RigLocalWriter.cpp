/*
 * Creates and feeds POSIX shared-memory regions the way a rig does, and writes the advertisement
 * file that names them. In start(), LocalRig makes one LocalRegionWriter per configured stream;
 * each writer creates its object exclusively, sizes it, maps it and fills in the header, and only
 * then is the advertisement written. paceOnce turns wall-clock time since start into a count of
 * due frames and has each writer fill its ring slots and publish writePos in release order.
 * renameAll moves every region to a new object, copying ring and position, before rewriting the
 * file. The destructors remove the file and the objects unless told to leave them.
 */
#include "RigLocalWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RigNonFinite.h"
#include "plugin/VodedeShmReader.h"

namespace vodederig
{

// frame & 0xFFFFF is frame mod 2^20, and each channel adds 0.125: frame 1048577 on channel 3 gives
// 1 + 0.375 = 1.375.
float countSample (uint64_t frame, uint32_t channel)
{
    return static_cast<float> (frame & 0xFFFFFu) + 0.125f * static_cast<float> (channel);
}

//==============================================================================
LocalRegionWriter::LocalRegionWriter (const LocalStreamConfig& config) : cfg (config) { create (cfg.shmName); }

LocalRegionWriter::~LocalRegionWriter() { release(); }

// The size a reader would compute from the advertisement: the advert* fields replace channels and
// ring frames when they are nonzero.
size_t LocalRegionWriter::advertisedBytes() const
{
    const auto channels = cfg.advertChannels != 0 ? cfg.advertChannels : cfg.channels;
    const auto frames = cfg.advertRingFrames != 0 ? cfg.advertRingFrames : cfg.ringFrames;
    return corvane::vodedeShmBytes (frames, channels);
}

bool LocalRegionWriter::create (const std::string& objectName)
{
    const auto full = corvane::vodedeShmBytes (cfg.ringFrames, cfg.channels);
    const auto wanted = std::max (full, advertisedBytes());
    // The object is made large enough for both the real and the advertised layout, then shortened
    // by objectShortBy but never below 0. With wanted 1000 and objectShortBy 200 it has 800 bytes;
    // a shortBy of 1000 or more leaves 0.
    const auto bytes = cfg.objectShortBy >= wanted ? size_t { 0 } : wanted - cfg.objectShortBy;

    // O_EXCL makes creation fail, rather than reuse the object, when one of that name already
    // exists, such as one left by leaveObject.
    const int fd = ::shm_open (objectName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0)
    {
        errorText = "shm_open " + objectName + ": " + std::strerror (errno);
        return false;
    }

    void* mapping = MAP_FAILED;
    // An object too short for the header is not mapped, so it fails below and is unlinked; a short
    // object can cut into the ring but never into the header.
    if (::ftruncate (fd, static_cast<off_t> (bytes)) == 0 && bytes >= sizeof (corvane::VodedeShmHeader))
        mapping = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);

    if (mapping == MAP_FAILED)
    {
        errorText = "cannot size or map " + objectName;
        ::shm_unlink (objectName.c_str());
        return false;
    }

    // These are set only on success, which rename relies on to keep its old object after a failed
    // create.
    base = mapping;
    objectBytes = bytes;
    currentName = objectName;

    auto* h = header();
    // The header holds the real channels and ring size; only the advertisement shows the advert*
    // overrides, while magic and version carry any fault values.
    h->magic = cfg.magic;
    h->version = cfg.layoutVersion;
    h->channels = cfg.channels;
    h->sampleRate = cfg.sampleRate;
    h->ringFrames = cfg.ringFrames;
    // The write position is still 0 from ftruncate; rename() publishes it after its copy.
    return true;
}

void LocalRegionWriter::release()
{
    if (base == nullptr)
        return;

    ::munmap (base, objectBytes);
    base = nullptr;
    // A writer told to leaveObject keeps its object in the system after unmapping it.
    if (unlinkOnExit)
        ::shm_unlink (currentName.c_str());
}

uint64_t LocalRegionWriter::writePosition() const
{
    return base != nullptr ? header()->writePos.load (std::memory_order_acquire) : 0;
}

float LocalRegionWriter::sample (uint64_t frame, uint32_t channel) const
{
    // Non-finite frames replace the pattern on every channel, whatever the pattern is.
    if (isNonFiniteFrame (frame, cfg.nonFiniteEvery))
        return nonFiniteSample (frame, cfg.nonFiniteEvery);

    switch (cfg.pattern)
    {
        case LocalPattern::Count:
            return countSample (frame, channel);

        case LocalPattern::Sine:
        {
            if (cfg.frequencies.empty() || cfg.sampleRate == 0)
                return 0.0f;
            // Channels past the end of the list reuse its last entry: with {440, 880}, channel 3
            // plays 880.
            const double f = cfg.frequencies[std::min<size_t> (channel, cfg.frequencies.size() - 1)];
            // Phase from the absolute frame, so it stays exact over long runs.
            const double cycles = std::fmod (f * static_cast<double> (frame), static_cast<double> (cfg.sampleRate));
            // cycles / sampleRate is the fraction of a turn. At 440 Hz and 48000 Hz, frame 24000
            // gives 10560000 mod 48000 = 0, so the sample is sin(0).
            return static_cast<float> (cfg.level * std::sin (2.0 * M_PI * cycles / cfg.sampleRate));
        }

        case LocalPattern::Silence:
            break;
    }
    return 0.0f;
}

void LocalRegionWriter::write (uint32_t frames)
{
    // With zero ring frames the slot modulo below would divide by zero, so nothing is written in
    // that case.
    if (base == nullptr || cfg.ringFrames == 0 || cfg.channels == 0)
        return;

    auto* ring = reinterpret_cast<float*> (static_cast<char*> (base) + corvane::vodedeRingByteOffset());
    // Only the floats that lie inside the object are written: a short object stays short.
    const size_t floatsInObject = (objectBytes - corvane::vodedeRingByteOffset()) / sizeof (float);

    for (uint32_t i = 0; i < frames; ++i)
    {
        const uint64_t frame = written + i;
        // Slots wrap: with 8192 ring frames, frame 8192 lands in slot 0 again.
        const size_t slot = static_cast<size_t> (frame % cfg.ringFrames);
        for (uint32_t c = 0; c < cfg.channels; ++c)
        {
            // Samples are interleaved by frame: in a 2-channel ring, slot 5 holds channel 1 at
            // index 11.
            const size_t index = slot * cfg.channels + c;
            if (index < floatsInObject)
                ring[index] = sample (frame, c);
        }
    }

    written += frames;
    // Stored with release after all the samples, so a reader that loads writePos with acquire sees
    // the frames it covers.
    header()->writePos.store (written, std::memory_order_release);
}

void LocalRegionWriter::publish (uint64_t position)
{
    if (base == nullptr)
        return;
    // Later writes continue from this position, so the frames between the old and new positions
    // are never filled.
    written = position;
    header()->writePos.store (position, std::memory_order_release);
}

bool LocalRegionWriter::rename (const std::string& newName)
{
    if (base == nullptr)
        return false;

    const auto oldName = currentName;
    void* oldBase = base;
    const auto oldBytes = objectBytes;

    // base is cleared while create runs and restored if it fails, leaving the writer on its old
    // object with its name and size unchanged.
    base = nullptr;
    if (! create (newName))
    {
        base = oldBase;
        return false;
    }

    // create() wrote a fresh header; the ring is copied before the position is published.
    const auto ringBytes = std::min (oldBytes, objectBytes) - corvane::vodedeRingByteOffset();
    // Only as many ring bytes as both objects hold are copied. Afterwards the old object is
    // unlinked whatever leaveObject says.
    std::memcpy (static_cast<char*> (base) + corvane::vodedeRingByteOffset(),
                 static_cast<const char*> (oldBase) + corvane::vodedeRingByteOffset(), ringBytes);
    header()->writePos.store (written, std::memory_order_release);

    ::munmap (oldBase, oldBytes);
    ::shm_unlink (oldName.c_str());
    return true;
}

//==============================================================================
LocalRig::LocalRig (LocalRigConfig config) : cfg (std::move (config))
{
    // An empty File means none was given, so the plug-in's default path is used.
    advert = cfg.advertFile != juce::File() ? cfg.advertFile : corvane::vodede::VodedeShmReader::advertFile();
}

LocalRig::~LocalRig()
{
    // The file goes first and only if start succeeded, so a failed start leaves an existing file
    // alone. Clearing writers then unmaps each region and unlinks it unless leaveObjects is set.
    if (started && ! cfg.leaveFile)
        advert.deleteFile();

    for (auto& w : writers)
        if (cfg.leaveObjects)
            w->leaveObject();
    writers.clear();
}

bool LocalRig::start()
{
    if (cfg.streams.empty())
    {
        errorText = "no stream to serve";
        return false;
    }

    // Stops at the first region that fails; those already made stay in writers and are released by
    // the destructor.
    for (const auto& stream : cfg.streams)
    {
        auto writer = std::make_unique<LocalRegionWriter> (stream);
        if (! writer->isValid())
        {
            errorText = writer->error();
            return false;
        }
        writers.push_back (std::move (writer));
    }

    // Pacing counts from here, after the regions exist, so the first paceOnce writes only the
    // frames for the time since.
    startTime = std::chrono::steady_clock::now();
    if (! writeAdvert())
    {
        errorText = "cannot write " + advert.getFullPathName().toStdString();
        return false;
    }
    started = true;
    return true;
}

void LocalRig::paceOnce()
{
    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - startTime).count();

    for (auto& w : writers)
    {
        // Frames due are elapsed seconds times the rate: after 0.5 s at 48000 Hz that is 24000,
        // capped by stopAfterFrames.
        auto due = static_cast<uint64_t> (elapsed * w->config().sampleRate);
        if (cfg.stopAfterFrames)
            due = std::min (due, *cfg.stopAfterFrames);

        // Chunks of at most a ring, each published on its own, as a rig's audio callback would.
        const uint32_t chunkMax = std::max<uint32_t> (1, w->config().ringFrames);
        // With 24000 due, a ring of 8192 and nothing written yet, this writes 8192, 8192 and 7616
        // frames, each published by write; writePosition is read back from the header after each
        // chunk.
        for (auto pos = w->writePosition(); pos < due; pos = w->writePosition())
            w->write (static_cast<uint32_t> (std::min<uint64_t> (due - pos, chunkMax)));
    }
}

bool LocalRig::renameAll()
{
    // The counter grows even when a rename fails, and names come from the configured name, so the
    // second rename of /x gives /x-r2. The first failing writer ends the loop: the regions before
    // it have already moved, and the file is not rewritten.
    ++renames;
    for (auto& w : writers)
        if (! w->rename (w->config().shmName + "-r" + std::to_string (renames)))
            return false;
    return writeAdvert();
}

juce::String LocalRig::advertJson() const
{
    const auto entryOf = [] (juce::DynamicObject& entry, const LocalRegionWriter& w)
    {
        const auto& c = w.config();
        entry.setProperty ("shmName", juce::String (w.name()));
        // Entries carry the advertised values, which differ from the header when the advert*
        // faults are set.
        entry.setProperty ("channels", static_cast<int> (c.advertChannels != 0 ? c.advertChannels : c.channels));
        entry.setProperty ("ringFrames",
                           static_cast<int> (c.advertRingFrames != 0 ? c.advertRingFrames : c.ringFrames));
    };

    juce::DynamicObject::Ptr root (new juce::DynamicObject());
    // A pid of 0 means this process.
    root->setProperty ("pid", static_cast<juce::int64> (cfg.pid != 0 ? cfg.pid : ::getpid()));
    if (! cfg.pluginVersion.empty())
        root->setProperty ("pluginVersion", juce::String (cfg.pluginVersion));

    if (cfg.singleStreamForm)
    {
        // The single-stream form puts the first region's fields on the root beside pid; any other
        // regions are still served but not advertised.
        if (! writers.empty())
            entryOf (*root, *writers.front());
    }
    else
    {
        juce::DynamicObject::Ptr streams (new juce::DynamicObject());
        for (const auto& w : writers)
        {
            juce::DynamicObject::Ptr entry (new juce::DynamicObject());
            entryOf (*entry, *w);
            // Keyed by the id as text, as in "streams": {"1": {...}}; a repeated id keeps only the
            // last stream's entry.
            streams->setProperty (juce::String (w->config().id), juce::var (entry.get()));
        }
        root->setProperty ("streams", juce::var (streams.get()));
    }

    return juce::JSON::toString (juce::var (root.get()));
}

// The parent directory is created first, since the default location may not exist yet.
bool LocalRig::writeAdvert()
{
    // replaceWithText writes a temporary file and moves it into place, so a reader never sees
    // half a file.
    return advert.getParentDirectory().createDirectory() && advert.replaceWithText (advertJson());
}

} // namespace vodederig

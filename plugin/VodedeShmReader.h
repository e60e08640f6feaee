#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include "VodedeRingReader.h"
#include "VodedeVersion.h"

namespace corvane::vodede
{

// The local source as the rig describes it: the advertisement file "vodede-local.json" (read
// afresh on every query, never cached) and the read-only mapping of one stream's region.
// Used on the message thread only.
class VodedeShmReader
{
public:
    struct Advert
    {
        juce::String shmName;
        size_t bytes = 0;
    };

    // The audio path plays interleaved stereo only; rings of any other width are refused.
    static constexpr uint32_t playableChannels = 2;

    VodedeShmReader() = default;
    ~VodedeShmReader() { close(); }

    //==============================================================================
    // Advertisement side

    static juce::File advertFile()
    {
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
            .getChildFile ("Corvane")
            .getChildFile ("vodede-local.json");
    }

    static juce::String advertText()
    {
        const auto file = advertFile();
        return file.existsAsFile() ? file.loadFileAsString() : juce::String();
    }

    static juce::DynamicObject* streamEntry (juce::DynamicObject* root, uint32_t streamId)
    {
        if (root == nullptr)
            return nullptr;

        auto* streams = root->getProperty ("streams").getDynamicObject();
        if (streams == nullptr)
            return streamId == 1 ? root : nullptr;

        const juce::Identifier key (juce::String (static_cast<int32_t> (streamId)));
        return streams->hasProperty (key) ? streams->getProperty (key).getDynamicObject() : nullptr;
    }

    static juce::String peekAdvertName (uint32_t streamId)
    {
        const auto parsed = parseAdvert();
        if (auto* entry = streamEntry (parsed.getDynamicObject(), streamId))
            return entry->getProperty ("shmName").toString();
        return {};
    }

    static bool advertPidAlive()
    {
        const auto parsed = parseAdvert();
        auto* root = parsed.getDynamicObject();
        if (root == nullptr)
            return false;

        const int pid = static_cast<int> (root->getProperty ("pid"));
        // Signal 0 only asks whether the process exists; a refusal counts as not alive.
        return pid > 0 && ::kill (pid, 0) == 0;
    }

    Advert readAdvertisement (uint32_t streamId) const
    {
        Advert advert;
        const auto parsed = parseAdvert();
        auto* entry = streamEntry (parsed.getDynamicObject(), streamId);
        if (entry == nullptr)
            return advert;

        advert.shmName = entry->getProperty ("shmName").toString();
        const auto channels = static_cast<uint32_t> (static_cast<int> (entry->getProperty ("channels")));
        const auto frames = static_cast<uint32_t> (static_cast<int> (entry->getProperty ("ringFrames")));
        if (channels != 0 && frames != 0)
            advert.bytes = vodedeShmBytes (frames, channels);
        return advert;
    }

    static std::vector<uint32_t> advertisedStreamIds()
    {
        std::vector<uint32_t> ids;
        const auto parsed = parseAdvert();
        auto* root = parsed.getDynamicObject();
        if (root == nullptr)
            return ids;

        if (auto* streams = root->getProperty ("streams").getDynamicObject())
        {
            for (const auto& member : streams->getProperties())
            {
                const int id = member.name.toString().getIntValue();
                if (id >= 1 && id <= 255)
                    ids.push_back (static_cast<uint32_t> (id));
            }
            std::sort (ids.begin(), ids.end());
        }
        else if (root->getProperty ("shmName").toString().isNotEmpty())
        {
            ids.push_back (1);
        }
        return ids;
    }

    static uint32_t advertisedPluginVersion()
    {
        const auto parsed = parseAdvert();
        auto* root = parsed.getDynamicObject();
        if (root == nullptr)
            return 0;

        const auto text = root->getProperty ("pluginVersion").toString();
        return text.isEmpty() ? 0 : parseVodedeVersionCode (text.toStdString());
    }

    //==============================================================================
    // Region side

    bool poll (uint32_t streamId)
    {
        const auto advert = readAdvertisement (streamId);
        if (advert.shmName.isEmpty())
        {
            close();
            return false;
        }

        if (advert.shmName != regionName || ! connected())
            openRegion (advert.shmName, advert.bytes);

        return connected();
    }

    void openRegion (const juce::String& shmName, size_t bytes)
    {
        close();

        if (bytes < 48)
            return;

        const int descriptor = ::shm_open (shmName.toRawUTF8(), O_RDONLY, 0);
        if (descriptor < 0)
            return;

        // Pages past the object's end raise SIGBUS when read, so never map more than it holds.
        struct stat info {};
        if (::fstat (descriptor, &info) != 0 || info.st_size < 0
            || static_cast<uint64_t> (info.st_size) < static_cast<uint64_t> (bytes))
        {
            ::close (descriptor);
            return;
        }

        void* mapping = ::mmap (nullptr, bytes, PROT_READ, MAP_SHARED, descriptor, 0);
        if (mapping == MAP_FAILED)
        {
            ::close (descriptor);
            return;
        }

        const auto* h = static_cast<const VodedeShmHeader*> (mapping);
        if (h->magic != VodedeShmHeader::expectedMagic || h->version != VodedeShmHeader::expectedVersion
            || ! ringLayoutFits (h->channels, h->ringFrames, bytes))
        {
            ::munmap (mapping, bytes);
            ::close (descriptor);
            return;
        }

        fd = descriptor;
        base = mapping;
        mappedBytes = bytes;
        header = h;
        ring = reinterpret_cast<const float*> (static_cast<const char*> (mapping) + vodedeRingByteOffset());
        regionName = shmName;
    }

    void close() noexcept
    {
        if (base != nullptr)
            ::munmap (base, mappedBytes);

        base = nullptr;
        header = nullptr;
        ring = nullptr;

        if (fd >= 0)
        {
            ::close (fd);
            fd = -1;
        }

        mappedBytes = 0;
        regionName.clear();
    }

    bool connected() const { return base != nullptr && header != nullptr; }
    juce::String name() const { return regionName; }
    const VodedeShmHeader* getHeader() const { return header; }
    const float* getRing() const { return ring; }

    // Whether a ring of these numbers can be read from the open mapping: the header is shared
    // with another process, so whoever builds a ring reader checks the numbers it actually took.
    bool ringFits (uint32_t channels, uint32_t ringFrames) const
    {
        return connected() && ringLayoutFits (channels, ringFrames, mappedBytes);
    }

    // A ring is readable when it is stereo, its capacity is a power of two (slots are found by
    // masking) and it lies wholly inside the mapping.
    static bool ringLayoutFits (uint32_t channels, uint32_t ringFrames, size_t bytes)
    {
        return channels == playableChannels && ringFrames != 0 && (ringFrames & (ringFrames - 1)) == 0
               && vodedeShmBytes (ringFrames, channels) <= bytes;
    }

private:
    // Keeps the parsed root alive for as long as the caller holds the result.
    static juce::var parseAdvert() { return juce::JSON::parse (advertText()); }

    int fd = -1;
    void* base = nullptr;
    size_t mappedBytes = 0;
    const VodedeShmHeader* header = nullptr;
    const float* ring = nullptr;
    juce::String regionName;

    JUCE_DECLARE_NON_COPYABLE (VodedeShmReader)
};

} // namespace corvane::vodede

#pragma once

#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include "VodedeAdvertReader.h"
#include "VodedeRingReader.h"
#include "VodedeShmFaultGuard.h"

namespace corvane::vodede
{

// The read-only mapping of one stream's region, opened by what the advertisement (the side this
// reader inherits) says of the stream. Used on the message thread only.
class VodedeShmReader : public VodedeAdvertReader
{
public:
    // The audio path plays interleaved stereo only; rings of any other width are refused.
    static constexpr uint32_t playableChannels = 2;

    VodedeShmReader() = default;
    ~VodedeShmReader() { close(); }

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
        struct stat info
        {
        };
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

        // Guarded before its first read: the object may shrink between fstat and the header test.
        // A region that cannot be guarded is not read at all.
        const bool guarded = VodedeShmFaultGuard::add (mapping, bytes);
        const auto* h = static_cast<const VodedeShmHeader*> (mapping);
        if (! guarded || h->magic != VodedeShmHeader::expectedMagic || h->version != VodedeShmHeader::expectedVersion
            || ! ringLayoutFits (h->channels, h->ringFrames, bytes))
        {
            VodedeShmFaultGuard::remove (mapping);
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
        {
            VodedeShmFaultGuard::remove (base);
            ::munmap (base, mappedBytes);
        }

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

    // The open region still has every byte it had when it was mapped: the object has not been
    // made shorter since, and no read has run past its end.
    bool intact() const
    {
        struct stat info
        {
        };
        return connected() && ::fstat (fd, &info) == 0 && info.st_size >= 0
               && static_cast<uint64_t> (info.st_size) >= static_cast<uint64_t> (mappedBytes)
               && ! VodedeShmFaultGuard::struckAt (base);
    }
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
    int fd = -1;
    void* base = nullptr;
    size_t mappedBytes = 0;
    const VodedeShmHeader* header = nullptr;
    const float* ring = nullptr;
    juce::String regionName;

    JUCE_DECLARE_NON_COPYABLE (VodedeShmReader)
};

} // namespace corvane::vodede

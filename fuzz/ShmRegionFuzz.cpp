// Opens a crafted shared-memory object the way the plug-in opens a rig's region, builds the ring
// reader as the processor does, reads, then (when the input says so) makes the object shorter
// under the mapping and reads again, as a rig may. Nothing may read outside the mapping, and the
// process must live through a shrunken object.
//
// Input: u32 advertised size (taken modulo the object's size + 128, so it may exceed the object),
// u32 size to shrink to after opening (0xffffffff: no shrink; otherwise modulo the object's size),
// u32 lag for the resync, u32 frames per read, then the object's bytes (header and ring).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "plugin/VodedeShmReader.h"

namespace
{
uint32_t take32 (const uint8_t*& data, size_t& size)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; ++i, --size)
        v |= static_cast<uint32_t> (*data++) << (8 * i);
    return v;
}

bool resizeObject (const std::string& name, size_t bytes)
{
    const int fd = ::shm_open (name.c_str(), O_RDWR, 0);
    const bool done = fd >= 0 && ::ftruncate (fd, static_cast<off_t> (bytes)) == 0;
    if (fd >= 0)
        ::close (fd);
    return done;
}

// Reads as the audio path does, into a buffer that holds exactly what it asks for.
void readSome (corvane::VodedeRingReader& ring, uint32_t framesPerRead, uint32_t channels)
{
    std::vector<float> out (static_cast<size_t> (framesPerRead) * channels);
    for (int i = 0; i < 3; ++i)
    {
        if (ring.overrun())
            ring.resyncToLatest (framesPerRead);
        if (ring.read (out.data(), framesPerRead) > framesPerRead)
            __builtin_trap();
        ring.available();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto advertSelector = take32 (data, size);
    const auto shrinkSelector = take32 (data, size);
    const auto lag = take32 (data, size);
    const auto framesPerRead = take32 (data, size) % 4097;
    if (size > 256 * 1024)
        return 0;

    const std::string name = "/vodede-fuzz-" + std::to_string (::getpid());
    ::shm_unlink (name.c_str());
    const int fd = ::shm_open (name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0)
        return 0;
    const bool written = ::ftruncate (fd, static_cast<off_t> (size)) == 0
                         && (size == 0 || ::pwrite (fd, data, size, 0) == static_cast<ssize_t> (size));
    ::close (fd);

    if (written)
    {
        corvane::vodede::VodedeShmReader reader;
        reader.openRegion (juce::String (name), advertSelector % (size + 128));

        if (const auto* header = reader.getHeader())
        {
            // The numbers are taken once, as the processor takes them, and checked against the mapping.
            const auto once = [] (const uint32_t& field) { return *static_cast<const volatile uint32_t*> (&field); };
            const auto channels = once (header->channels);
            const auto frames = once (header->ringFrames);
            if (reader.ringFits (channels, frames))
            {
                corvane::VodedeRingReader ring (&header->writePos, reader.getRing(), frames, channels);
                ring.resyncToLatest (lag);
                readSome (ring, framesPerRead, channels);

                if (shrinkSelector != 0xffffffffu && resizeObject (name, shrinkSelector % (size + 1)))
                {
                    readSome (ring, framesPerRead, channels);
                    reader.intact();
                }
            }
        }
        reader.close();
    }

    ::shm_unlink (name.c_str());
    return 0;
}

// Feeds any bytes to the advertisement reader as the file "vodede-local.json", which any program
// of the user may write, and checks what the reader promises: stream ids within 1 to 255 and
// ascending, a region size of 0 or one that the advertised counts give, and a version code of at
// most 24 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "plugin/VodedeShmReader.h"

using corvane::vodede::VodedeShmReader;

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The file goes where the reader looks for it, under a HOME of this run's own.
    char pattern[] = "/tmp/vodede-fuzz-home-XXXXXX";
    if (const char* home = ::mkdtemp (pattern))
        ::setenv ("HOME", home, 1);
    VodedeShmReader::advertFile().getParentDirectory().createDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Written in place: JUCE's safe replace syncs to disk, which would make each run slow.
    const int fd =
        ::open (VodedeShmReader::advertFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    const bool written = size == 0 || ::write (fd, data, size) == static_cast<ssize_t> (size);
    ::close (fd);
    if (! written)
        return 0;

    const auto ids = VodedeShmReader::advertisedStreamIds();
    uint32_t previous = 0;
    for (const auto id : ids)
    {
        if (id < 1 || id > 255 || id < previous)
            __builtin_trap();
        previous = id;
    }

    for (const uint32_t stream : { 1u, 2u, 255u })
    {
        const auto name = VodedeShmReader::peekAdvertName (stream);
        VodedeShmReader reader;
        const auto advert = reader.readAdvertisement (stream);
        // Every possible count pair gives 64 plus a multiple of 4 bytes.
        if (advert.bytes != 0 && (advert.bytes < 68 || advert.bytes % 4 != 0))
            __builtin_trap();
        if (advert.shmName.isNotEmpty() && name.isEmpty())
            __builtin_trap();
    }

    VodedeShmReader::advertPidAlive();
    if (VodedeShmReader::advertisedPluginVersion() > 0xffffffu)
        __builtin_trap();
    return 0;
}

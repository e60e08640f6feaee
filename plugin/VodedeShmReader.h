#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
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

// A rig may shrink its shared-memory object while it is mapped (the system allows it), and a read
// past the object's new end raises SIGBUS. The timer notices the new size at its next tick and
// hands the region back; until then a read that faults inside one of our regions finds zero
// pages put in place of the whole mapping, so the host lives on and the reader sees a writer
// that stands still. Faults anywhere else go to the handler that was there before.
class VodedeShmFaultGuard
{
public:
    // Called on the message thread right after a region is mapped, and before it is unmapped.
    static void add (const void* base, size_t bytes) noexcept
    {
        install();
        const auto word = pack (base, bytes);
        if (word == 0)
            return;
        for (size_t i = 0; i < slotCount; ++i)
        {
            uint64_t empty = 0;
            if (slots[i].compare_exchange_strong (empty, word))
            {
                struck[i].store (false);
                return;
            }
        }
    }

    static void remove (const void* base) noexcept
    {
        for (size_t i = 0; i < slotCount; ++i)
            if (beginOf (slots[i].load()) == reinterpret_cast<uintptr_t> (base) && base != nullptr)
                slots[i].store (0);
    }

    // Whether a read has faulted inside this region since it was mapped.
    static bool struckAt (const void* base) noexcept
    {
        for (size_t i = 0; i < slotCount; ++i)
            if (base != nullptr && beginOf (slots[i].load()) == reinterpret_cast<uintptr_t> (base))
                return struck[i].load();
        return false;
    }

private:
    static constexpr size_t slotCount = 64;

    // One word per region, so the handler never sees half of an entry: the first page's number
    // above bit 28, the count of pages below it.
    static uintptr_t pageBytes() noexcept
    {
        static const auto bytes = static_cast<uintptr_t> (::sysconf (_SC_PAGESIZE));
        return bytes;
    }

    static uint64_t pack (const void* base, size_t bytes) noexcept
    {
        const auto page = pageBytes();
        const auto first = reinterpret_cast<uintptr_t> (base) / page;
        const auto pages = (bytes + page - 1) / page;
        if (first == 0 || pages == 0 || pages >= (uint64_t { 1 } << 28) || first >= (uint64_t { 1 } << 36))
            return 0;
        return static_cast<uint64_t> (first) << 28 | pages;
    }

    static uintptr_t beginOf (uint64_t word) noexcept { return static_cast<uintptr_t> (word >> 28) * pageBytes(); }
    static size_t bytesOf (uint64_t word) noexcept
    {
        return static_cast<size_t> (word & ((uint64_t { 1 } << 28) - 1)) * pageBytes();
    }

    static void install() noexcept
    {
        static const bool installed = []
        {
            pageBytes();
            struct sigaction action
            {
            };
            action.sa_sigaction = &onFault;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset (&action.sa_mask);
            return ::sigaction (SIGBUS, &action, &previous()) == 0;
        }();
        (void) installed;
    }

    static struct sigaction& previous() noexcept
    {
        static struct sigaction before
        {
        };
        return before;
    }

    static void onFault (int sig, siginfo_t* info, void* context)
    {
        const auto address = reinterpret_cast<uintptr_t> (info != nullptr ? info->si_addr : nullptr);
        for (size_t i = 0; i < slotCount; ++i)
        {
            const auto word = slots[i].load();
            const auto begin = beginOf (word);
            const auto bytes = bytesOf (word);
            if (word != 0 && address >= begin && address - begin < bytes)
            {
                // mmap is a plain system call; the faulting read resumes on the zero pages.
                if (::mmap (reinterpret_cast<void*> (begin), bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                            -1, 0)
                    != MAP_FAILED)
                {
                    struck[i].store (true);
                    return;
                }
                break;
            }
        }

        const auto& before = previous();
        if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr)
        {
            before.sa_sigaction (sig, info, context);
            return;
        }
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr)
        {
            before.sa_handler (sig);
            return;
        }
        // The fault repeats on return and ends the process as it would have without us.
        struct sigaction fallback
        {
        };
        fallback.sa_handler = SIG_DFL;
        sigemptyset (&fallback.sa_mask);
        ::sigaction (SIGBUS, &fallback, nullptr);
    }

    inline static std::atomic<uint64_t> slots[slotCount] {};
    inline static std::atomic<bool> struck[slotCount] {};
};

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

    // An advertisement is a few kilobytes; anything much larger is not one.
    static constexpr size_t maxAdvertBytes = 256 * 1024;

    // Only a regular file of sane size is read (a FIFO at the path would block the reader
    // forever), and its bytes are decoded strictly before any JUCE string call sees them.
    static juce::String advertText()
    {
        const int descriptor = ::open (advertFile().getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            return {};

        std::string bytes;
        struct stat info
        {
        };
        if (::fstat (descriptor, &info) == 0 && S_ISREG (info.st_mode) && info.st_size >= 0
            && static_cast<uint64_t> (info.st_size) <= maxAdvertBytes)
        {
            // Reading on past the limit tells a file that grew since fstat.
            bytes.reserve (static_cast<size_t> (info.st_size));
            char chunk[4096];
            while (bytes.size() <= maxAdvertBytes)
            {
                const auto n = ::read (descriptor, chunk, sizeof (chunk));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                bytes.append (chunk, static_cast<size_t> (n));
            }
        }
        ::close (descriptor);

        if (bytes.size() > maxAdvertBytes)
            return {};

        // A UTF-8 byte-order mark is not part of the text.
        const size_t skip = bytes.compare (0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
        return utf8 (bytes.data() + skip, bytes.size() - skip);
    }

    // JUCE's JSON parser recurses once per nesting level and gathers a number's digits in a
    // fixed-size integer without a bound (signed overflow past 18 digits, or 9 digits of an
    // exponent). An advertisement needs neither, so text that has either is refused before the
    // parser sees it.
    static bool advertParsesSafely (const juce::String& text)
    {
        constexpr int maxDepth = 32;
        int depth = 0, digits = 0;
        bool exponent = false, escaped = false;
        juce::juce_wchar quote = 0, previous = 0, beforePrevious = 0;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (quote != 0)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == quote)
                    quote = 0;
            }
            else if (c >= '0' && c <= '9')
            {
                if (digits++ == 0)
                    exponent =
                        previous == 'e' || previous == 'E'
                        || ((previous == '+' || previous == '-') && (beforePrevious == 'e' || beforePrevious == 'E'));
                if (digits > (exponent ? 9 : 18))
                    return false;
            }
            else
            {
                digits = 0;
                if (c == '"' || c == '\'')
                    quote = c;
                else if ((c == '{' || c == '[') && ++depth > maxDepth)
                    return false;
                else if ((c == '}' || c == ']') && depth > 0)
                    --depth;
            }

            beforePrevious = previous;
            previous = c;
        }
        return true;
    }

    // A count or a process id: an integer, a number with a fraction (truncated toward zero), or
    // a string that starts with one, as juce::var converts them, and true as 1. A value outside
    // the 32-bit signed range, or of another type (an object, an array), counts as missing: 0.
    static int advertInt (const juce::var& value)
    {
        if (value.isInt())
            return static_cast<int> (value);

        if (value.isInt64() || value.isDouble())
        {
            const auto d = static_cast<double> (value);
            return d > -2147483649.0 && d < 2147483648.0 ? static_cast<int> (d) : 0;
        }

        if (value.isBool())
            return static_cast<bool> (value) ? 1 : 0;

        if (value.isString())
        {
            // As String::getIntValue reads it, without its wrap-around.
            const auto text = value.toString();
            auto p = text.getCharPointer().findEndOfWhitespace();
            const bool negative = *p == '-';
            if (negative)
                ++p;
            int64_t magnitude = 0;
            for (; *p >= '0' && *p <= '9'; ++p)
                if ((magnitude = magnitude * 10 + static_cast<int64_t> (*p - '0')) > 2147483648LL)
                    return 0;
            const auto result = negative ? -magnitude : magnitude;
            return result <= 2147483647LL ? static_cast<int> (result) : 0;
        }

        return 0;
    }

    // Text: a string as it stands, a number as its decimal text. Another type (an object, an
    // array) counts as missing: empty. Decoded strictly once more, since the parser turns
    // escapes into characters of its own.
    static juce::String advertString (const juce::var& value)
    {
        if (value.isObject() || value.isArray() || value.isBinaryData() || value.isMethod() || value.isVoid()
            || value.isUndefined())
            return {};
        const auto text = value.toString();
        return utf8 (text.toRawUTF8(), text.getNumBytesAsUTF8());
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
            return advertString (entry->getProperty ("shmName"));
        return {};
    }

    static bool advertPidAlive()
    {
        const auto parsed = parseAdvert();
        auto* root = parsed.getDynamicObject();
        if (root == nullptr)
            return false;

        const int pid = advertInt (root->getProperty ("pid"));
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

        advert.shmName = advertString (entry->getProperty ("shmName"));
        const auto channels = static_cast<uint32_t> (advertInt (entry->getProperty ("channels")));
        const auto frames = static_cast<uint32_t> (advertInt (entry->getProperty ("ringFrames")));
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
                uint32_t id = 0;
                if (readVodedeStreamId (member.name.toString(), id))
                    ids.push_back (id);
            }
            std::sort (ids.begin(), ids.end());
        }
        else if (advertString (root->getProperty ("shmName")).isNotEmpty())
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

        const auto text = advertString (root->getProperty ("pluginVersion"));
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

        const auto* h = static_cast<const VodedeShmHeader*> (mapping);
        if (h->magic != VodedeShmHeader::expectedMagic || h->version != VodedeShmHeader::expectedVersion
            || ! ringLayoutFits (h->channels, h->ringFrames, bytes))
        {
            ::munmap (mapping, bytes);
            ::close (descriptor);
            return;
        }

        VodedeShmFaultGuard::add (mapping, bytes);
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
    // Keeps the parsed root alive for as long as the caller holds the result.
    static juce::var parseAdvert()
    {
        const auto text = advertText();
        return advertParsesSafely (text) ? juce::JSON::parse (text) : juce::var();
    }

    int fd = -1;
    void* base = nullptr;
    size_t mappedBytes = 0;
    const VodedeShmHeader* header = nullptr;
    const float* ring = nullptr;
    juce::String regionName;

    JUCE_DECLARE_NON_COPYABLE (VodedeShmReader)
};

} // namespace corvane::vodede

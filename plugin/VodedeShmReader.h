#pragma once

#include <algorithm>
#include <atomic>
#include <new>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include "VodedeRingReader.h"
#include "VodedeVersion.h"

namespace corvane::vodede
{

// The fault guard's table grows by blocks linked once and kept for the life of the process.
struct VodedeShmFaultGuardBlock
{
    static constexpr size_t slotCount = 64;
    std::atomic<uint64_t> slots[slotCount] {};
    std::atomic<bool> struck[slotCount] {};
    std::atomic<VodedeShmFaultGuardBlock*> next { nullptr };
};

// A rig may shrink its shared-memory object while it is mapped (the system allows it), and a read
// past the object's new end raises SIGBUS. The timer notices the new size at its next tick and
// hands the region back; until then a read that faults inside one of our regions finds zero
// pages put in place of the whole mapping, so the host lives on and the reader sees a writer
// that stands still. Every other SIGBUS, a fault elsewhere or a signal sent by a process, is
// handled as it would have been without us.
class VodedeShmFaultGuard
{
public:
    // Called on the message thread right after a region is mapped, and before it is unmapped.
    // False when the region cannot be guarded; it must not be read then.
    static bool add (const void* base, size_t bytes) noexcept
    {
        const auto word = pack (base, bytes);
        if (! install() || word == 0)
            return false;

        for (auto* block = &firstBlock;;)
        {
            for (size_t i = 0; i < Block::slotCount; ++i)
            {
                uint64_t empty = 0;
                if (block->slots[i].compare_exchange_strong (empty, word))
                {
                    block->struck[i].store (false);
                    return true;
                }
            }

            auto* next = block->next.load();
            if (next == nullptr)
            {
                // Blocks are never freed, so the handler may walk them at any time without a lock.
                auto* fresh = new (std::nothrow) Block();
                if (fresh == nullptr)
                    return false;
                if (block->next.compare_exchange_strong (next, fresh))
                    next = fresh;
                else
                    delete fresh;
            }
            block = next;
        }
    }

    static void remove (const void* base) noexcept
    {
        if (base == nullptr)
            return;
        for (auto* block = &firstBlock; block != nullptr; block = block->next.load())
            for (auto& slot : block->slots)
                if (beginOf (slot.load()) == reinterpret_cast<uintptr_t> (base))
                    slot.store (0);
    }

    // Whether a read has faulted inside this region since it was mapped.
    static bool struckAt (const void* base) noexcept
    {
        if (base == nullptr)
            return false;
        for (auto* block = &firstBlock; block != nullptr; block = block->next.load())
            for (size_t i = 0; i < Block::slotCount; ++i)
                if (beginOf (block->slots[i].load()) == reinterpret_cast<uintptr_t> (base))
                    return block->struck[i].load();
        return false;
    }

private:
    using Block = VodedeShmFaultGuardBlock;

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

    static bool install() noexcept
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
        return installed;
    }

    static struct sigaction& previous() noexcept
    {
        static struct sigaction before
        {
        };
        return before;
    }

    // The codes of a SIGBUS that the kernel raises for a memory access; kill and sigqueue give
    // codes of their own (SI_USER, SI_QUEUE), and their address field holds no address.
    static bool raisedByAccess (const siginfo_t* info) noexcept
    {
        return info != nullptr
               && (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR || info->si_code == BUS_ADRALN);
    }

    // Puts zero pages in place of the guarded region that holds the address; false when no
    // region does, or the mapping fails.
    static bool absorb (uintptr_t address) noexcept
    {
        for (auto* block = &firstBlock; block != nullptr; block = block->next.load())
        {
            for (size_t i = 0; i < Block::slotCount; ++i)
            {
                const auto word = block->slots[i].load();
                const auto begin = beginOf (word);
                if (word == 0 || address < begin || address - begin >= bytesOf (word))
                    continue;
                // mmap is a plain system call; the faulting read resumes on the zero pages.
                if (::mmap (reinterpret_cast<void*> (begin), bytesOf (word), PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                    == MAP_FAILED)
                    return false;
                block->struck[i].store (true);
                return true;
            }
        }
        return false;
    }

    static void onFault (int sig, siginfo_t* info, void* context)
    {
        const bool fault = raisedByAccess (info);
        if (fault && absorb (reinterpret_cast<uintptr_t> (info->si_addr)))
            return;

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
        // A signal that was sent is ignored as the earlier disposition says, and this guard stays.
        if (! fault && before.sa_handler == SIG_IGN)
            return;

        // The default action, as without us: a fault repeats on return (an ignored fault ends the
        // process all the same); a sent signal is raised again and arrives once this returns.
        struct sigaction fallback
        {
        };
        fallback.sa_handler = SIG_DFL;
        sigemptyset (&fallback.sa_mask);
        ::sigaction (SIGBUS, &fallback, nullptr);
        if (! fault)
            ::raise (SIGBUS);
    }

    inline static Block firstBlock {};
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
    // Builds, from the advertisement's JSON, only what the queries read: the root's keys, the
    // "streams" object with each member's key, and the known keys of each stream entry. Values
    // under any other key are passed over by their nesting alone, so whatever they hold (long
    // numbers, deep nesting) is neither kept nor converted. Values are turned into the juce::var
    // that JUCE's own JSON parser made of them, so the conversions of the queries stay its own.
    class AdvertBuilder
    {
    public:
        using json = nlohmann::json;

        juce::var root;

        bool null() { return scalar ({}); }
        bool boolean (bool value) { return scalar (value); }

        bool number_integer (json::number_integer_t value)
        {
            return scalar (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()
                               ? juce::var (static_cast<int> (value))
                               : juce::var (static_cast<juce::int64> (value)));
        }

        bool number_unsigned (json::number_unsigned_t value)
        {
            if (value <= static_cast<json::number_unsigned_t> (std::numeric_limits<int>::max()))
                return scalar (static_cast<int> (value));
            if (value <= static_cast<json::number_unsigned_t> (std::numeric_limits<juce::int64>::max()))
                return scalar (static_cast<juce::int64> (value));
            // Beyond 64 signed bits only its decimal text can stand for it; as a count it is out
            // of range either way.
            return scalar (juce::String (std::to_string (value)));
        }

        bool number_float (json::number_float_t value, const std::string& token)
        {
            // An integer too long for 64 bits arrives here: kept as its decimal text, like above.
            if (token.find_first_of (".eE") == std::string::npos)
                return scalar (utf8 (token.data(), token.size()));
            return scalar (value);
        }

        bool string (std::string& value) { return scalar (utf8 (value.data(), value.size())); }
        bool binary (json::binary_t&) { return scalar ({}); }

        bool key (std::string& name)
        {
            if (skipping == 0)
                pending = keeps (name) ? juce::Identifier (utf8 (name.data(), name.size())) : juce::Identifier();
            return true;
        }

        bool start_object (size_t)
        {
            if (skipping == 0 && depth == 0)
                return open (root);
            if (skipping == 0 && pending.isValid() && ((depth == 1 && pending == streamsKey) || depth == 2))
            {
                juce::var made;
                open (made);
                objects[depth - 2]->setProperty (std::exchange (pending, {}), made);
                return true;
            }
            return startSkipping();
        }

        bool start_array (size_t) { return startSkipping(); }

        bool end_object()
        {
            if (skipping > 0)
                --skipping;
            else
                --depth;
            return true;
        }

        bool end_array()
        {
            --skipping;
            return true;
        }

        bool parse_error (size_t, const std::string&, const json::exception&) { return false; }

    private:
        inline static const juce::Identifier streamsKey { "streams" };

        // Root, "streams", one stream entry: the only objects that are built.
        bool keeps (const std::string& name) const
        {
            if (depth == 2) // a stream id: any key that has a text to compare
                return ! name.empty() && name.find ('\0') == std::string::npos;
            static const char* const rootKeys[] = { "pid",     "pluginVersion", "streams",
                                                    "shmName", "channels",      "ringFrames" };
            const auto* const first = depth == 1 ? std::begin (rootKeys) : std::begin (rootKeys) + 3;
            return std::find (first, std::end (rootKeys), name) != std::end (rootKeys);
        }

        bool scalar (const juce::var& value)
        {
            if (skipping == 0 && depth > 0 && pending.isValid())
                objects[depth - 1]->setProperty (std::exchange (pending, {}), value);
            return true;
        }

        bool open (juce::var& holder)
        {
            auto* made = new juce::DynamicObject();
            holder = juce::var (made);
            objects[depth++] = made;
            return true;
        }

        // A known key whose value is a container counts as missing; anything else under it is
        // passed over.
        bool startSkipping()
        {
            if (skipping == 0 && depth > 0 && pending.isValid())
                objects[depth - 1]->setProperty (std::exchange (pending, {}), {});
            ++skipping;
            return true;
        }

        juce::DynamicObject* objects[3] {};
        int depth = 0;
        size_t skipping = 0;
        juce::Identifier pending;
    };

    // Keeps the parsed root alive for as long as the caller holds the result. The parser is
    // iterative, and its events are all that is kept of deeper levels, so no nesting reaches the
    // stack; it reports every failure as a return value, and a failure to allocate is caught
    // here. As JUCE's parser did, it reads the first JSON value and leaves what follows.
    static juce::var parseAdvert()
    {
        const auto text = advertText();
        const char* const bytes = text.toRawUTF8();
        try
        {
            AdvertBuilder builder;
            if (nlohmann::json::sax_parse (bytes, bytes + text.getNumBytesAsUTF8(), &builder,
                                           nlohmann::json::input_format_t::json, false))
                return builder.root;
        }
        catch (...)
        {
        }
        return {};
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

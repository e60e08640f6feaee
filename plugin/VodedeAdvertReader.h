#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include "VodedeRingReader.h"
#include "VodedeVersion.h"

namespace corvane::vodede
{

// The local source as the rig describes it: the advertisement file "vodede-local.json". The file
// is read and parsed once for each change of it, and every query answers from what that read
// kept. Any thread may ask; the processor's timer and window ask on the message thread.
class VodedeAdvertReader
{
public:
    struct Advert
    {
        juce::String shmName;
        size_t bytes = 0;
    };

    static juce::File advertFile()
    {
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
            .getChildFile ("Corvane")
            .getChildFile ("vodede-local.json");
    }

    // An advertisement is a few kilobytes; anything much larger is not one.
    static constexpr size_t maxAdvertBytes = 256 * 1024;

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

    static juce::String peekAdvertName (uint32_t streamId)
    {
        return answer (
            [streamId] (const Read& read)
            {
                const auto* entry = read.entryOf (streamId);
                return entry != nullptr ? entry->shmName : juce::String();
            });
    }

    static bool advertPidAlive()
    {
        const int pid = answer ([] (const Read& read) { return read.pid; });
        // Signal 0 only asks whether the process exists; a refusal counts as not alive.
        return pid > 0 && ::kill (pid, 0) == 0;
    }

    Advert readAdvertisement (uint32_t streamId) const
    {
        return answer (
            [streamId] (const Read& read)
            {
                Advert advert;
                if (const auto* entry = read.entryOf (streamId))
                {
                    advert.shmName = entry->shmName;
                    if (entry->channels != 0 && entry->ringFrames != 0)
                        advert.bytes = vodedeShmBytes (entry->ringFrames, entry->channels);
                }
                return advert;
            });
    }

    static std::vector<uint32_t> advertisedStreamIds()
    {
        return answer (
            [] (const Read& read)
            {
                if (read.streamsObject)
                    return read.ids;
                return read.root.shmName.isNotEmpty() ? std::vector<uint32_t> { 1 } : std::vector<uint32_t>();
            });
    }

    static uint32_t advertisedPluginVersion()
    {
        return answer ([] (const Read& read) { return read.pluginVersion; });
    }

    // How many times this process has parsed the file: once for each change of what it holds.
    static uint64_t advertParses() { return parses().load(); }

private:
    struct Entry
    {
        juce::String shmName;
        uint32_t channels = 0;
        uint32_t ringFrames = 0;
    };

    // What the queries need of one version of the file, and nothing else. An unreadable file, or
    // one whose root is not an object, leaves every field as it starts: no advertisement.
    struct Read
    {
        bool valid = false; // the root is an object
        int pid = 0;
        uint32_t pluginVersion = 0;
        Entry root;                       // the single-stream form
        bool streamsObject = false;       // "streams" is an object: the entries below count instead
        std::map<int32_t, Entry> entries; // members keyed by exactly the decimal text of a stream id
        std::vector<uint32_t> ids;        // the members' keys read as stream ids, ascending

        const Entry* entryOf (uint32_t streamId) const
        {
            if (! streamsObject)
                return streamId == 1 && valid ? &root : nullptr;
            const auto found = entries.find (static_cast<int32_t> (streamId));
            return found != entries.end() ? &found->second : nullptr;
        }
    };

    // The file a read was taken from: a change of any of these, or the file's appearing or going,
    // is a change of the file.
    struct Identity
    {
        std::string path;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        off_t size = 0;
        int64_t modifiedNs = 0;

        bool operator== (const Identity& other) const
        {
            return path == other.path && exists == other.exists && device == other.device && inode == other.inode
                   && mode == other.mode && size == other.size && modifiedNs == other.modifiedNs;
        }

        void take (const struct stat& info)
        {
            exists = true;
            device = info.st_dev;
            inode = info.st_ino;
            mode = info.st_mode;
            size = info.st_size;
            modifiedNs = static_cast<int64_t> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        }
    };

    // A file's modification time has the granularity of the file system's clock, so a rewrite of
    // the same size soon after a read may leave every field of its identity as it was. A read is
    // trusted only once the file was last modified this long before it; until then every query
    // reads the file again (and parses it when its bytes changed).
    static constexpr int64_t settleNs = 2000000000;

    struct Cache
    {
        std::mutex lock;
        bool filled = false;
        bool settled = false;
        Identity identity;
        std::string bytes;
        Read read;
    };

    // Never destroyed, so that a query made while the process exits still finds it.
    static Cache& cache()
    {
        static auto* instance = new Cache();
        return *instance;
    }

    static std::atomic<uint64_t>& parses()
    {
        static std::atomic<uint64_t> count { 0 };
        return count;
    }

    template <typename Answer>
    static std::invoke_result_t<Answer, const Read&> answer (Answer&& answerFrom)
    {
        auto& c = cache();
        const std::lock_guard<std::mutex> lock (c.lock);
        refresh (c);
        return answerFrom (std::as_const (c.read));
    }

    static int64_t realtimeNs()
    {
        timespec now {};
        ::clock_gettime (CLOCK_REALTIME, &now);
        return static_cast<int64_t> (now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    // Reads the file again when it is not the one last read, or when that read is not trusted.
    static void refresh (Cache& c)
    {
        Identity now;
        now.path = advertFile().getFullPathName().toStdString();
        struct stat info
        {
        };
        if (::stat (now.path.c_str(), &info) == 0)
            now.take (info);

        if (c.filled && c.settled && now == c.identity)
            return;

        // What was read is named by the descriptor it was read from, whatever the path says now.
        const auto readAt = realtimeNs();
        Identity taken;
        taken.path = now.path;
        auto bytes = advertBytes (taken);
        c.identity = taken;
        c.settled = taken.modifiedNs + settleNs < readAt;
        // While a file settles, a read that finds what the last one found needs no new parse.
        if (c.filled && bytes == c.bytes)
            return;

        c.bytes = std::move (bytes);
        c.read = parse (c.bytes);
        c.filled = true;
        parses().fetch_add (1);
    }

    // Only a regular file of sane size is read (a FIFO at the path would block the reader
    // forever); anything else gives no bytes.
    static std::string advertBytes (Identity& identity)
    {
        const int descriptor = ::open (identity.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            return {};

        std::string bytes;
        struct stat info
        {
        };
        if (::fstat (descriptor, &info) == 0)
            identity.take (info);
        if (identity.exists && S_ISREG (info.st_mode) && info.st_size >= 0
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
        return bytes;
    }

    // Takes, from the advertisement's JSON, only what the queries read: the root's known keys,
    // each key of the "streams" object, and the known keys of the entries whose key a stream id
    // can match. Values under any other key are passed over by their nesting alone, so whatever
    // they hold (long numbers, deep nesting) is neither kept nor converted. Each value is first
    // made the juce::var that JUCE's own JSON parser made of it, so the conversions stay its own.
    // A later member of the same name replaces an earlier one through a sorted map, never by a
    // linear search.
    class AdvertBuilder
    {
    public:
        using json = nlohmann::json;

        Read read;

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

        bool string (std::string& value)
        {
            return scalar (wanted() ? juce::var (utf8 (value.data(), value.size())) : juce::var());
        }
        bool binary (json::binary_t&) { return scalar ({}); }

        bool key (std::string& name)
        {
            if (skipping > 0)
                return true;
            if (depth == 1)
                pending = rootKey (name);
            else if (depth == 2)
                member (name);
            else if (depth == 3)
                pending = entryKey (name);
            return true;
        }

        bool start_object (size_t)
        {
            if (skipping == 0 && depth == 0)
            {
                read.valid = true;
                depth = 1;
                return true;
            }
            if (skipping == 0 && depth == 1 && pending == Key::streams)
            {
                clearStreams();
                read.streamsObject = true;
                pending = Key::none;
                depth = 2;
                return true;
            }
            if (skipping == 0 && depth == 2 && memberId.has_value())
            {
                entry = &(read.entries[*memberId] = Entry());
                memberId.reset();
                depth = 3;
                return true;
            }
            return startSkipping();
        }

        bool start_array (size_t) { return startSkipping(); }

        bool end_object()
        {
            if (skipping > 0)
                --skipping;
            else if (--depth == 2)
                entry = nullptr;
            return true;
        }

        bool end_array()
        {
            --skipping;
            return true;
        }

        bool parse_error (size_t, const std::string&, const json::exception&) { return false; }

        // The stream ids of the members, ascending; a key listed once however often it stands.
        void finish()
        {
            for (const auto& key : listedKeys)
                read.ids.push_back (key.second);
            std::sort (read.ids.begin(), read.ids.end());
        }

    private:
        enum class Key
        {
            none,
            pid,
            pluginVersion,
            streams,
            shmName,
            channels,
            ringFrames
        };

        static Key entryKey (const std::string& name)
        {
            if (name == "shmName")
                return Key::shmName;
            if (name == "channels")
                return Key::channels;
            if (name == "ringFrames")
                return Key::ringFrames;
            return Key::none;
        }

        static Key rootKey (const std::string& name)
        {
            if (name == "pid")
                return Key::pid;
            if (name == "pluginVersion")
                return Key::pluginVersion;
            if (name == "streams")
                return Key::streams;
            return entryKey (name);
        }

        // A member of "streams": listed when its key reads as a stream id; its entry kept when
        // the key is exactly the decimal text of an integer, the only keys a query looks up.
        void member (const std::string& name)
        {
            // Only digits, and few enough of them once the leading zeros are gone, can be an id.
            const auto zeros = std::min (name.find_first_not_of ('0'), name.size());
            uint32_t id = 0;
            if (! name.empty() && name.size() - zeros <= 3 && name.find_first_not_of ("0123456789") == std::string::npos
                && readVodedeStreamId (juce::String (name.c_str()), id))
                listedKeys.emplace (zeros, id);

            memberId.reset();
            int32_t value = 0;
            if (decimalKey (name, value))
            {
                memberId = value;
                // Until its value is known to be an object, the member has no entry.
                read.entries.erase (value);
            }
        }

        static bool decimalKey (const std::string& name, int32_t& value)
        {
            const size_t digits = name.compare (0, 1, "-") == 0 ? 1 : 0;
            if (name.size() <= digits || name.size() - digits > 10 || (name[digits] == '0' && name.size() > 1))
                return false;
            int64_t magnitude = 0;
            for (size_t i = digits; i < name.size(); ++i)
            {
                if (name[i] < '0' || name[i] > '9')
                    return false;
                magnitude = magnitude * 10 + (name[i] - '0');
            }
            const auto signedValue = digits == 1 ? -magnitude : magnitude;
            if (signedValue < std::numeric_limits<int32_t>::min() || signedValue > std::numeric_limits<int32_t>::max()
                || (digits == 1 && magnitude == 0))
                return false;
            value = static_cast<int32_t> (signedValue);
            return true;
        }

        void clearStreams()
        {
            read.streamsObject = false;
            read.entries.clear();
            listedKeys.clear();
        }

        bool wanted() const { return skipping == 0 && pending != Key::none && (depth == 1 || depth == 3); }

        bool scalar (const juce::var& value)
        {
            if (wanted())
                assign (value);
            pending = Key::none;
            memberId.reset();
            return true;
        }

        void assign (const juce::var& value)
        {
            auto& target = depth == 1 ? read.root : *entry;
            switch (std::exchange (pending, Key::none))
            {
                case Key::pid:
                    read.pid = advertInt (value);
                    break;
                case Key::pluginVersion:
                {
                    const auto text = advertString (value);
                    read.pluginVersion = text.isEmpty() ? 0 : parseVodedeVersionCode (text.toStdString());
                    break;
                }
                case Key::streams:
                    clearStreams();
                    break;
                case Key::shmName:
                    target.shmName = advertString (value);
                    break;
                case Key::channels:
                    target.channels = static_cast<uint32_t> (advertInt (value));
                    break;
                case Key::ringFrames:
                    target.ringFrames = static_cast<uint32_t> (advertInt (value));
                    break;
                case Key::none:
                    break;
            }
        }

        // A known key whose value is a container counts as missing; anything else under it is
        // passed over.
        bool startSkipping()
        {
            if (wanted())
                assign ({});
            pending = Key::none;
            memberId.reset();
            ++skipping;
            return true;
        }

        int depth = 0;
        size_t skipping = 0;
        Key pending = Key::none;
        std::optional<int32_t> memberId;
        Entry* entry = nullptr;
        // A key that reads as a stream id, told apart from the others by its leading zeros.
        std::set<std::pair<size_t, uint32_t>> listedKeys;
    };

    // The parser is iterative, and its events are all that is kept of deeper levels, so no
    // nesting reaches the stack; it reports every failure as a return value, and a failure to
    // allocate is caught here. As JUCE's parser did, it reads the first JSON value and leaves
    // what follows.
    static Read parse (const std::string& fileBytes)
    {
        // A UTF-8 byte-order mark is not part of the text, and the bytes are decoded strictly
        // before any JUCE string call sees them.
        const size_t skip = fileBytes.compare (0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
        const auto text = utf8 (fileBytes.data() + skip, fileBytes.size() - skip);
        const char* const bytes = text.toRawUTF8();
        try
        {
            AdvertBuilder builder;
            if (nlohmann::json::sax_parse (bytes, bytes + text.getNumBytesAsUTF8(), &builder,
                                           nlohmann::json::input_format_t::json, false))
            {
                builder.finish();
                return std::move (builder.read);
            }
        }
        catch (...)
        {
        }
        return {};
    }
};

} // namespace corvane::vodede

#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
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

// The local source as the rig describes it: the advertisement file "vodede-local.json", read
// afresh on every query and never cached. Used on the message thread only.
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
};

} // namespace corvane::vodede

#include "VodedeMdnsTxt.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <dns_sd.h>

#include "plugin/VodedeVersion.h"

namespace corvane
{
namespace
{
// Bytes a value may take under a key so that the item (key, "=", value) stays within 254 bytes.
size_t txtValueBudget (const juce::String& key) { return 253 - key.getNumBytesAsUTF8(); }

void setTxtValue (TXTRecordRef& record, const juce::String& key, const juce::String& value)
{
    // Refused keys are simply left out of the record.
    (void) TXTRecordSetValue (&record, key.toRawUTF8(), static_cast<uint8_t> (value.getNumBytesAsUTF8()),
                              value.toRawUTF8());
}

bool sameKey (const unsigned char* itemKey, const char* key, size_t keyLength)
{
    for (size_t i = 0; i < keyLength; ++i)
    {
        auto c = itemKey[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char> (c - 'A' + 'a');
        if (c != static_cast<unsigned char> (key[i]))
            return false;
    }
    return true;
}

// Finds the value of a lower-case key the way DNS-SD defines it: keys compare without regard to
// ASCII case, the first item with the key counts, and a key without "=" has no value. Avahi's
// TXTRecordGetValuePtr compares case-sensitively, so the record is walked here. An item whose
// length runs past the end stops the search: nothing is read outside the record.
const unsigned char* findTxtValue (const unsigned char* txt, size_t length, const char* key, size_t& valueLength)
{
    const auto keyLength = std::strlen (key);

    for (size_t pos = 0; pos < length;)
    {
        const size_t itemLength = txt[pos];
        if (itemLength > length - pos - 1)
            return nullptr;

        const auto* item = txt + pos + 1;
        if (itemLength >= keyLength && sameKey (item, key, keyLength)
            && (itemLength == keyLength || item[keyLength] == '='))
        {
            if (itemLength == keyLength)
                return nullptr;

            valueLength = itemLength - keyLength - 1;
            return item + keyLength + 1;
        }

        pos += 1 + itemLength;
    }

    return nullptr;
}

// Looks the key up; on success the value, decoded as UTF-8, goes to target.
bool lookUpTxtText (const unsigned char* txt, size_t length, const char* key, juce::String& target)
{
    size_t valueLength = 0;
    const auto* value = findTxtValue (txt, length, key, valueLength);
    if (value == nullptr)
        return false;

    target = decodeVodedeMdnsText (value, valueLength);
    return true;
}
} // namespace

juce::String decodeVodedeMdnsText (const unsigned char* bytes, size_t length)
{
    return vodede::utf8 (reinterpret_cast<const char*> (bytes), length);
}

std::vector<uint8_t> buildVodedeMdnsTxt (int channels, int sampleRate, bool passwordRequired,
                                         const std::vector<VodedeMdnsStream>& streams)
{
    TXTRecordRef record;
    TXTRecordCreate (&record, 0, nullptr);

    setTxtValue (record, "ch", juce::String (channels));
    setTxtValue (record, "rate", juce::String (sampleRate));
    setTxtValue (record, "auth", passwordRequired ? "1" : "0");
    setTxtValue (record, "pv", JucePlugin_VersionString);

    if (! streams.empty())
    {
        juce::StringArray ids;
        for (const auto& s : streams)
            ids.add (juce::String (s.id));

        const auto joined = ids.joinIntoString (",");
        if (joined.getNumBytesAsUTF8() <= txtValueBudget ("streams"))
            setTxtValue (record, "streams", joined);
    }

    for (const auto& s : streams)
    {
        if (s.name.isEmpty())
            continue;

        const auto key = "s" + juce::String (s.id);
        const auto budget = txtValueBudget (key);

        // Every character takes at least one byte, so the first `budget` characters are all that
        // can remain; from there drop whole characters until the bytes fit.
        auto name = s.name.substring (0, static_cast<int> (budget));
        while (name.getNumBytesAsUTF8() > budget)
            name = name.dropLastCharacters (1);

        setTxtValue (record, key, name);
    }

    const auto* bytes = static_cast<const uint8_t*> (TXTRecordGetBytesPtr (&record));
    std::vector<uint8_t> result (bytes, bytes + TXTRecordGetLength (&record));
    TXTRecordDeallocate (&record);
    return result;
}

std::vector<VodedeMdnsStream> parseVodedeMdnsStreams (const unsigned char* txt, unsigned short length)
{
    const std::vector<VodedeMdnsStream> fallback (1);

    juce::String list;
    if (txt == nullptr || length == 0 || ! lookUpTxtText (txt, length, "streams", list))
        return fallback;

    juce::StringArray tokens;
    tokens.addTokens (list, ",", "");

    std::vector<VodedeMdnsStream> streams;
    for (const auto& token : tokens)
    {
        VodedeMdnsStream stream;
        if (! readVodedeStreamId (token.trim(), stream.id))
            continue;

        lookUpTxtText (txt, length, ("s" + juce::String (stream.id)).toRawUTF8(), stream.name);
        streams.push_back (std::move (stream));
    }

    if (streams.empty())
        return fallback;

    const auto byId = [] (const VodedeMdnsStream& a, const VodedeMdnsStream& b) { return a.id < b.id; };
    const auto sameId = [] (const VodedeMdnsStream& a, const VodedeMdnsStream& b) { return a.id == b.id; };
    std::sort (streams.begin(), streams.end(), byId);
    streams.erase (std::unique (streams.begin(), streams.end(), sameId), streams.end());
    return streams;
}

uint32_t parseVodedeMdnsPluginVersion (const unsigned char* txt, unsigned short length)
{
    if (txt == nullptr || length == 0)
        return 0;

    size_t valueLength = 0;
    const auto* value = findTxtValue (txt, length, "pv", valueLength);
    if (value == nullptr || valueLength == 0)
        return 0;

    return parseVodedeVersionCode (std::string (reinterpret_cast<const char*> (value), valueLength));
}

} // namespace corvane

// Drives a real discovery run against a DNS-SD stand-in whose replies come from the input: the
// browse callback with rigs appearing and going (repeated, on other interfaces, with missing or
// malformed names, with errors), the resolve callback with any host target, port and TXT bytes,
// and resolves that fail to start or end with an error. No daemon is involved. Afterwards the
// rig list holds one entry per name with a usable stream list, and every handle the run opened
// was released exactly once.
//
// Input: byte 0 the browse's answer (0 fails it), byte 1 the number of resolve answers (modulo 4)
// followed by that many bytes (0 succeeds, anything else fails), then records of one op byte, a
// 16-bit little-endian length and that many bytes (fewer at the end), one reply each. Op bit 0: a
// resolve reply (else a browse reply); bit 1: an error code; bit 2: the Add flag; bits 3-5: the
// first, second or third text is missing; bits 6 and 7 both: no context. Bytes: the resolve it
// goes to (or the interface), the port (2 bytes), the lengths of the first two texts, the texts,
// and the rest as the third text (browse) or the TXT record (resolve).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "FuzzOffline.h"
#include "FuzzRecords.h"
#include "net/VodedeMdnsBrowser.h"

using corvane::vodede::VodedeMdnsBrowser;

namespace
{
fuzzoffline::DnssdReply replyOf (uint8_t op, const std::vector<uint8_t>& b)
{
    fuzzoffline::DnssdReply r;
    r.browse = (op & 1) == 0;
    r.error = (op & 2) != 0 ? kDNSServiceErr_Unknown - static_cast<int> (b.empty() ? 0 : b[0] % 8) : 0;
    r.flags = (op & 4) != 0 ? kDNSServiceFlagsAdd : 0;
    r.nullContext = (op & 0xc0) == 0xc0;
    r.target = b.empty() ? 0 : b[0];
    r.interfaceIndex = b.empty() ? 0 : b[0] % 4;
    r.portNetworkOrder = b.size() >= 3 ? static_cast<uint16_t> (b[1] | b[2] << 8) : 0;

    size_t at = std::min<size_t> (b.size(), 5);
    const size_t lengths[2] = { b.size() > 3 ? b[3] : size_t { 0 }, b.size() > 4 ? b[4] : size_t { 0 } };
    std::vector<uint8_t> texts[3];
    for (int i = 0; i < 2; ++i)
    {
        const size_t n = std::min (lengths[i], b.size() - at);
        texts[i].assign (b.begin() + static_cast<long> (at), b.begin() + static_cast<long> (at + n));
        at += n;
    }
    texts[2].assign (b.begin() + static_cast<long> (at), b.end());

    for (int i = 0; i < 3; ++i)
        if ((op & (8 << i)) == 0)
            r.text[i] = std::string (texts[i].begin(), texts[i].end());
    if (! r.browse)
    {
        r.txt = texts[2];
        r.text[2].reset();
    }
    return r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;

    fuzzoffline::DnssdScript script;
    script.browseAnswer = data[0] == 0 ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError;
    size_t at = 2;
    for (int i = 0; i < data[1] % 4 && at < size; ++i, ++at)
        script.resolveAnswers.push_back (data[at] == 0 ? kDNSServiceErr_NoError : kDNSServiceErr_NoSuchName);

    FuzzRecords records (data + at, size - at);
    uint8_t op = 0;
    std::vector<uint8_t> bytes;
    while (records.next (op, bytes) && script.replies.size() < 64)
        script.replies.push_back (replyOf (op, bytes));

    fuzzoffline::setDnssdScript (script);
    {
        VodedeMdnsBrowser browser;
        browser.start();
        // The run asks for every reply within a few of its loop's passes.
        check (fuzzoffline::waitUntilPlayed (10000));

        const auto rigs = browser.snapshot();
        for (size_t i = 0; i < rigs.size(); ++i)
        {
            const auto& streams = rigs[i].streams;
            check (! streams.empty());
            for (size_t s = 1; s < streams.size(); ++s)
                check (streams[s - 1].id < streams[s].id);
            for (size_t j = i + 1; j < rigs.size(); ++j)
                check (rigs[i].name != rigs[j].name);
        }
        browser.stop();
    }
    check (fuzzoffline::waitUntilReleased (10000));
    return 0;
}

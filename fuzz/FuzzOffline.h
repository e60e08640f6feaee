#pragma once

// Stand-ins, linked into every fuzz target, for the two ways the plug-in reaches past its own
// process to find a rig: the resolver behind vodedeGetAddrInfo and the DNS-SD daemon behind
// dns_sd.h. A fuzz target never sends a name to a name server or talks to a daemon, whatever its
// input holds.
//
// Address lookup: numeric addresses are parsed as usual (that never leaves the process); every
// host name is "not found", or, while a target has set a rig port, the loopback address of a rig
// the target runs itself at that port.
//
// DNS-SD: with no script, DNSServiceBrowse and DNSServiceResolve fail at once, as they do where no
// daemon runs. A target that sets a script gets a browse and resolves whose replies come from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <dns_sd.h>

namespace fuzzoffline
{
// 0: host names are not found. Otherwise they resolve to 127.0.0.1 at this port.
void setRigPort (uint16_t port);

// Names that reached the stand-in lookup since the process started.
int namesLookedUp();

// One reply of the DNS-SD stand-in: to the browse (browse = true), or to one of the open
// resolves (target, taken modulo their number; dropped when none is open).
struct DnssdReply
{
    bool browse = true;
    uint8_t target = 0;
    bool nullContext = false;
    DNSServiceFlags flags = 0;
    uint32_t interfaceIndex = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    // Browse: service name, type and domain. Resolve: full name, host target, and (unused) none.
    std::optional<std::string> text[3];
    uint16_t portNetworkOrder = 0;
    std::vector<uint8_t> txt;
};

struct DnssdScript
{
    DNSServiceErrorType browseAnswer = kDNSServiceErr_NoError;
    // The answer to the n-th DNSServiceResolve, taken modulo their number; none: every one succeeds.
    std::vector<DNSServiceErrorType> resolveAnswers;
    std::vector<DnssdReply> replies;
};

// Plays the script through a discovery run started after this call; waitUntilPlayed returns once
// every reply was delivered or dropped (false after the bound: the run never asked for them).
void setDnssdScript (const DnssdScript& script);
bool waitUntilPlayed (int timeoutMs);

// Once the run has ended: every handle it opened was released exactly once. Clears the script.
bool waitUntilReleased (int timeoutMs);
int openHandles();
} // namespace fuzzoffline

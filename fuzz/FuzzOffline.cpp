/*
 * Replaces the address lookup and the DNS-SD client library inside fuzz targets. A host-name
 * lookup is counted, then answered with the loopback address at the rig port the target set, or
 * with "not found"; a numeric address goes straight to getaddrinfo. DNS-SD handles are records
 * kept in one process-wide list under a mutex. Browse and resolve create them, ProcessResult plays
 * the script's replies one at a time into a handle's callback, and Deallocate removes them. A
 * condition variable wakes waitUntilPlayed and waitUntilReleased each time a reply finishes or a
 * handle goes.
 */
#include "FuzzOffline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "net/VodedeAddrInfo.h"

namespace
{
std::atomic<uint16_t> rigPort { 0 };
std::atomic<int> names { 0 };
} // namespace

// Linked in place of the library's own, which calls the system resolver.
int corvane::vodedeGetAddrInfo (const char* host, const char* service, const addrinfo* hints, addrinfo** results)
{
    // The caller's hints are copied, or zeroed ones are used when none are given, so adding
    // AI_NUMERICHOST never changes the caller's struct. With that flag, getaddrinfo only parses
    // the host and fails on a name instead of asking a resolver.
    addrinfo numeric = hints != nullptr ? *hints : addrinfo {};
    numeric.ai_flags |= AI_NUMERICHOST;
    // A numeric address is only parsed; that never leaves the process.
    if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0)
        return ::getaddrinfo (host, service, &numeric, results);

    // The count is taken before the port check, so a name that comes back "not found" still counts
    // toward namesLookedUp.
    names.fetch_add (1);
    const auto port = rigPort.load();
    if (port == 0)
        return EAI_NONAME;
    // The port goes in as decimal text, so 40000 becomes "40000". AI_NUMERICSERV stops getaddrinfo
    // from looking it up as a service name.
    numeric.ai_flags |= AI_NUMERICSERV;
    return ::getaddrinfo ("127.0.0.1", std::to_string (port).c_str(), &numeric, results);
}

void fuzzoffline::setRigPort (uint16_t port) { rigPort.store (port); }
int fuzzoffline::namesLookedUp() { return names.load(); }

//==============================================================================
// DNS-SD. Every handle's descriptor is one open on /dev/null, which select always finds readable,
// so the discovery loop asks for a reply on every pass and never waits for one.

struct _DNSServiceRef_t
{
    bool browse = true;
    DNSServiceBrowseReply onBrowse = nullptr;
    DNSServiceResolveReply onResolve = nullptr;
    void* context = nullptr;
};

namespace
{
struct Dnssd
{
    std::mutex lock;
    std::condition_variable changed;
    bool scripted = false;
    fuzzoffline::DnssdScript script;
    // A reply is claimed by next, but finished only grows after its callback returns. This keeps
    // waitUntilPlayed from returning while a callback is still running.
    size_t next = 0;     // the reply to deliver next
    size_t finished = 0; // replies delivered (their callback returned) or dropped
    size_t resolvesAsked = 0;
    // Every handle made and not yet deallocated. waitUntilReleased waits for this list to be
    // empty.
    std::vector<_DNSServiceRef_t*> open;

    static Dnssd& get()
    {
        static Dnssd d;
        return d;
    }

    static int alwaysReadable()
    {
        // Opened once for the whole process and never closed; every handle reports this same
        // descriptor.
        static const int fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd;
    }

    // Without a script: what the library answers where no daemon runs.
    static constexpr DNSServiceErrorType noDaemon = kDNSServiceErr_Unknown;

    _DNSServiceRef_t* make (bool browse, void* context)
    {
        auto* ref = new _DNSServiceRef_t();
        ref->browse = browse;
        ref->context = context;
        open.push_back (ref);
        return ref;
    }
};

// A missing text reaches the callback as a null pointer, not as an empty string.
const char* textOrNull (const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }
} // namespace

void fuzzoffline::setDnssdScript (const DnssdScript& script)
{
    auto& d = Dnssd::get();
    const std::lock_guard<std::mutex> g (d.lock);
    d.scripted = true;
    d.script = script;
    d.next = d.finished = d.resolvesAsked = 0;
}

bool fuzzoffline::waitUntilPlayed (int timeoutMs)
{
    auto& d = Dnssd::get();
    std::unique_lock<std::mutex> g (d.lock);
    return d.changed.wait_for (g, std::chrono::milliseconds (timeoutMs),
                               [&] { return d.finished >= d.script.replies.size(); });
}

bool fuzzoffline::waitUntilReleased (int timeoutMs)
{
    auto& d = Dnssd::get();
    std::unique_lock<std::mutex> g (d.lock);
    const bool released = d.changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] { return d.open.empty(); });
    // The script is cleared even after a timeout, so later browses fail as they would with no
    // daemon.
    d.scripted = false;
    d.script = {};
    return released;
}

int fuzzoffline::openHandles()
{
    auto& d = Dnssd::get();
    const std::lock_guard<std::mutex> g (d.lock);
    return static_cast<int> (d.open.size());
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse (DNSServiceRef* sdRef, DNSServiceFlags, uint32_t, const char*,
                                                const char*, DNSServiceBrowseReply callBack, void* context)
{
    auto& d = Dnssd::get();
    const std::lock_guard<std::mutex> g (d.lock);
    if (! d.scripted)
        return Dnssd::noDaemon;
    if (d.script.browseAnswer != kDNSServiceErr_NoError)
    {
        // A failed browse asks for nothing: every reply counts as dropped.
        d.next = d.finished = d.script.replies.size();
        d.changed.notify_all();
        return d.script.browseAnswer;
    }
    auto* ref = d.make (true, context);
    ref->onBrowse = callBack;
    *sdRef = ref;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceResolve (DNSServiceRef* sdRef, DNSServiceFlags, uint32_t, const char*,
                                                 const char*, const char*, DNSServiceResolveReply callBack,
                                                 void* context)
{
    auto& d = Dnssd::get();
    const std::lock_guard<std::mutex> g (d.lock);
    if (! d.scripted)
        return Dnssd::noDaemon;
    const auto& answers = d.script.resolveAnswers;
    // The answers repeat in turn: with {NoError, NoSuchName}, the first three resolves succeed,
    // fail and succeed. A failed resolve gets no handle.
    const auto answer = answers.empty() ? kDNSServiceErr_NoError : answers[d.resolvesAsked % answers.size()];
    ++d.resolvesAsked;
    if (answer != kDNSServiceErr_NoError)
        return answer;
    auto* ref = d.make (false, context);
    ref->onResolve = callBack;
    *sdRef = ref;
    return kDNSServiceErr_NoError;
}

int DNSSD_API DNSServiceRefSockFD (DNSServiceRef sdRef) { return sdRef != nullptr ? Dnssd::alwaysReadable() : -1; }

DNSServiceErrorType DNSSD_API DNSServiceProcessResult (DNSServiceRef sdRef)
{
    auto& d = Dnssd::get();
    std::unique_lock<std::mutex> g (d.lock);
    // Past the script's end there is nothing left to deliver; success keeps the loop polling
    // quietly.
    if (! d.scripted || d.next >= d.script.replies.size())
        return kDNSServiceErr_NoError;

    const auto reply = d.script.replies[d.next];
    if (reply.browse)
    {
        // A browse reply polled on a resolve handle stays at next until the browse handle's turn,
        // so replies always go out in script order.
        if (! sdRef->browse)
            return kDNSServiceErr_NoError;
    }
    else
    {
        // Resolves are listed in the order they were opened. Target 5 with two resolves open picks
        // index 1. Releasing a handle shifts the indices of later ones.
        std::vector<_DNSServiceRef_t*> resolves;
        for (auto* r : d.open)
            if (! r->browse)
                resolves.push_back (r);
        if (resolves.empty())
        {
            // With no resolve open, the reply is dropped: it counts as finished without any
            // callback.
            ++d.next;
            ++d.finished;
            d.changed.notify_all();
            return kDNSServiceErr_NoError;
        }
        if (resolves[reply.target % resolves.size()] != sdRef)
            return kDNSServiceErr_NoError;
    }
    ++d.next;
    // The lock is released before the callback, because the callback may call Deallocate or
    // Resolve, which take this non-recursive mutex.
    g.unlock();

    // The reply's bytes are copies of their exact length, so that a read past them shows.
    void* context = reply.nullContext ? nullptr : sdRef->context;
    if (reply.browse)
    {
        sdRef->onBrowse (sdRef, reply.flags, reply.interfaceIndex, reply.error, textOrNull (reply.text[0]),
                         textOrNull (reply.text[1]), textOrNull (reply.text[2]), context);
    }
    else
    {
        std::vector<unsigned char> txt (reply.txt.begin(), reply.txt.end());
        sdRef->onResolve (sdRef, reply.flags, reply.interfaceIndex, reply.error, textOrNull (reply.text[0]),
                          textOrNull (reply.text[1]), reply.portNetworkOrder, static_cast<uint16_t> (txt.size()),
                          txt.empty() ? nullptr : txt.data(), context);
    }

    // sdRef is not used after the callback, since the callback may already have released it.
    g.lock();
    ++d.finished;
    d.changed.notify_all();
    return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate (DNSServiceRef sdRef)
{
    if (sdRef == nullptr)
        return;
    auto& d = Dnssd::get();
    const std::lock_guard<std::mutex> g (d.lock);
    const auto it = std::find (d.open.begin(), d.open.end(), sdRef);
    // A handle released twice, or one this stand-in never made.
    if (it == d.open.end())
        __builtin_trap();
    d.open.erase (it);
    // The handle is freed only here, after it leaves the list, so each handle is freed exactly
    // once.
    delete sdRef;
    d.changed.notify_all();
}

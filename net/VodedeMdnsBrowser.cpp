#include "VodedeMdnsBrowser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <sys/select.h>

#include "plugin/VodedeBackgroundJobs.h"

namespace corvane::vodede
{
struct VodedeMdnsBrowser::Run
{
    std::atomic<bool> running { false };
    mutable std::mutex mutex; // guards rigs
    std::vector<DiscoveredRig> rigs;

    void onResolved (const juce::String& name, const juce::String& host, int port,
                     std::vector<VodedeMdnsStream> streams, uint32_t pluginVersion)
    {
        const std::lock_guard<std::mutex> lock (mutex);

        const auto it =
            std::find_if (rigs.begin(), rigs.end(), [&] (const DiscoveredRig& r) { return r.name == name; });
        if (it != rigs.end())
        {
            it->host = host;
            it->port = port;
            it->streams = std::move (streams);
            it->pluginVersion = pluginVersion;
        }
        else
        {
            rigs.push_back ({ name, host, port, std::move (streams), pluginVersion });
        }
    }

    void onRemoved (const juce::String& name)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        rigs.erase (std::remove_if (rigs.begin(), rigs.end(), [&] (const DiscoveredRig& r) { return r.name == name; }),
                    rigs.end());
    }
};

struct VodedeMdnsBrowser::Runs
{
    std::mutex mutex; // guards the three below
    // The run whose list the browser shows; an idle browser's is one that no thread runs.
    std::shared_ptr<Run> current = std::make_shared<Run>();
    // The run that start() asked for and the thread has not begun yet.
    std::shared_ptr<Run> next;
    bool threadRunning = false;

    // The discovery thread: begins the waiting run whenever the one before has ended.
    static void serve (const std::shared_ptr<Runs>& runs)
    {
        for (;;)
        {
            std::shared_ptr<Run> run;
            {
                const std::lock_guard<std::mutex> lock (runs->mutex);
                run = std::exchange (runs->next, nullptr);
                if (run == nullptr)
                {
                    runs->threadRunning = false;
                    return;
                }
            }
            runLoop (*run);
        }
    }

    // No discovery thread (none could start, or it ended by a throw): the list shown is empty, as
    // without a daemon, and the next start begins a thread again.
    void threadGone()
    {
        std::shared_ptr<Run> shown;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            threadRunning = false;
            next = nullptr;
            shown = current;
        }
        shown->running.store (false, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> lock (shown->mutex);
        shown->rigs.clear();
    }
};

namespace
{
using Run = VodedeMdnsBrowser::Run;

std::string textOf (const char* text) { return text != nullptr ? std::string (text) : std::string(); }

struct BrowserState;

// One open resolve. It stays open while its instance is there, so that a changed TXT record
// still arrives, and ends when the browse reports the instance gone or the resolve fails: each
// open resolve holds a thread and several descriptors in the DNS-SD library.
struct ResolveCtx
{
    Run* owner = nullptr;
    BrowserState* state = nullptr;
    juce::String name;
    DNSServiceRef ref = nullptr;
    // The instance as the browse reported it: a repeated add opens no second resolve for it, and
    // its removal ends this one.
    uint32_t interfaceIndex = 0;
    std::string serviceName, serviceType, replyDomain;
    // Released after the pass, outside the library's call that ended it.
    bool ended = false;

    bool isFor (uint32_t index, const char* service, const char* type, const char* domain) const
    {
        return interfaceIndex == index && serviceName == textOf (service) && serviceType == textOf (type)
               && replyDomain == textOf (domain);
    }
};

// One discovery run's handles; lives on the discovery thread's stack.
struct BrowserState
{
    DNSServiceRef browseRef = nullptr;
    std::vector<ResolveCtx*> resolves;
    bool failed = false; // a callback threw: the run ends
};

// Nothing may unwind through the DNS-SD library, which calls back with its own lock held: what a
// callback throws (memory ran out) fails the run instead, which then ends as a run without a
// daemon does, its handles released and its list empty.
template <typename Body>
void guarded (BrowserState& state, Body&& body)
{
    try
    {
        body();
    }
    catch (...)
    {
        state.failed = true;
    }
}

struct BrowseCtx
{
    Run* owner = nullptr;
    BrowserState* state = nullptr;
};

juce::String fromUtf8 (const char* text)
{
    return decodeVodedeMdnsText (reinterpret_cast<const unsigned char*> (text), std::strlen (text));
}

// A descriptor a handle waits on, or -1; one that does not fit a read set counts as none.
int descriptorOf (DNSServiceRef ref)
{
    if (ref == nullptr)
        return -1;
    const int fd = DNSServiceRefSockFD (ref);
    return fd >= 0 && fd < FD_SETSIZE ? fd : -1;
}

void releaseEndedResolves (BrowserState& state)
{
    auto& resolves = state.resolves;
    const auto firstEnded =
        std::stable_partition (resolves.begin(), resolves.end(), [] (const ResolveCtx* r) { return ! r->ended; });
    for (auto it = firstEnded; it != resolves.end(); ++it)
    {
        DNSServiceRefDeallocate ((*it)->ref);
        delete *it;
    }
    resolves.erase (firstEnded, resolves.end());
}

void DNSSD_API resolveCb (DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType errorCode, const char*,
                          const char* hostTarget, uint16_t port, uint16_t txtLength, const unsigned char* txt,
                          void* context)
{
    if (context == nullptr)
        return;

    auto* ctx = static_cast<ResolveCtx*> (context);
    if (errorCode != kDNSServiceErr_NoError)
    {
        ctx->ended = true; // a failed resolve delivers nothing more
        return;
    }
    if (hostTarget == nullptr || ctx->ended)
        return;

    guarded (*ctx->state,
             [&]
             {
                 ctx->owner->onResolved (ctx->name, fromUtf8 (hostTarget), ntohs (port),
                                         parseVodedeMdnsStreams (txt, txtLength),
                                         parseVodedeMdnsPluginVersion (txt, txtLength));
             });
}

void DNSSD_API browseCb (DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                         const char* serviceName, const char* serviceType, const char* replyDomain, void* context)
{
    if (context == nullptr || errorCode != kDNSServiceErr_NoError || serviceName == nullptr)
        return;

    auto* ctx = static_cast<BrowseCtx*> (context);
    auto& resolves = ctx->state->resolves;
    const auto isThisInstance = [&] (const ResolveCtx* r)
    { return ! r->ended && r->isFor (interfaceIndex, serviceName, serviceType, replyDomain); };

    if ((flags & kDNSServiceFlagsAdd) != 0)
    {
        if (std::any_of (resolves.begin(), resolves.end(), isThisInstance))
            return;

        guarded (*ctx->state,
                 [&]
                 {
                     auto resolve = std::make_unique<ResolveCtx>();
                     resolve->owner = ctx->owner;
                     resolve->state = ctx->state;
                     resolve->name = fromUtf8 (serviceName);
                     resolve->interfaceIndex = interfaceIndex;
                     resolve->serviceName = serviceName;
                     resolve->serviceType = textOf (serviceType);
                     resolve->replyDomain = textOf (replyDomain);
                     // Room first: once the resolve is open, keeping it must not fail.
                     resolves.reserve (resolves.size() + 1);
                     if (DNSServiceResolve (&resolve->ref, 0, interfaceIndex, serviceName, serviceType, replyDomain,
                                            resolveCb, resolve.get())
                         == kDNSServiceErr_NoError)
                         resolves.push_back (resolve.release());
                 });
    }
    else
    {
        for (auto* r : resolves)
            if (isThisInstance (r))
                r->ended = true;
        guarded (*ctx->state, [&] { ctx->owner->onRemoved (fromUtf8 (serviceName)); });
    }
}
} // namespace

VodedeMdnsBrowser::VodedeMdnsBrowser() : runs (std::make_shared<Runs>()) {}

VodedeMdnsBrowser::~VodedeMdnsBrowser() { stop(); }

void VodedeMdnsBrowser::start()
{
#if JUCE_LINUX
    // Avahi's DNS-SD compatibility library otherwise prints a warning into the host's output on
    // first use; a user's own setting is kept.
    setenv ("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
    auto fresh = std::make_shared<Run>();
    fresh->running.store (true, std::memory_order_relaxed);
    std::shared_ptr<Run> old;
    bool startThread = false;
    {
        const std::lock_guard<std::mutex> lock (runs->mutex);
        old = std::exchange (runs->current, fresh);
        runs->next = fresh;
        startThread = ! std::exchange (runs->threadRunning, true);
    }
    old->running.store (false, std::memory_order_relaxed);

    // The thread owns the runs: once the browser has gone, a run ends into a list of its own.
    if (startThread
        && ! VodedeBackgroundJobs::start ([shared = runs] { Runs::serve (shared); },
                                          [shared = runs] { shared->threadGone(); }))
        runs->threadGone();
}

void VodedeMdnsBrowser::stop()
{
    auto idle = std::make_shared<Run>();
    std::shared_ptr<Run> old;
    {
        const std::lock_guard<std::mutex> lock (runs->mutex);
        old = std::exchange (runs->current, idle);
        runs->next = nullptr;
    }
    old->running.store (false, std::memory_order_relaxed);
}

std::shared_ptr<VodedeMdnsBrowser::Run> VodedeMdnsBrowser::currentRun() const
{
    const std::lock_guard<std::mutex> lock (runs->mutex);
    return runs->current;
}

std::vector<DiscoveredRig> VodedeMdnsBrowser::snapshot() const
{
    const auto current = currentRun();
    const std::lock_guard<std::mutex> lock (current->mutex);
    return current->rigs;
}

void VodedeMdnsBrowser::onResolved (const juce::String& name, const juce::String& host, int port,
                                    std::vector<VodedeMdnsStream> streams, uint32_t pluginVersion)
{
    currentRun()->onResolved (name, host, port, std::move (streams), pluginVersion);
}

void VodedeMdnsBrowser::onRemoved (const juce::String& name) { currentRun()->onRemoved (name); }

void VodedeMdnsBrowser::runLoop (Run& run)
{
    BrowserState state;
    BrowseCtx browseCtx { &run, &state };

    if (DNSServiceBrowse (&state.browseRef, 0, 0, vodedeMdnsServiceType, nullptr, browseCb, &browseCtx)
        != kDNSServiceErr_NoError)
        return;

    while (run.running.load (std::memory_order_relaxed) && ! state.failed)
    {
        fd_set readSet;
        FD_ZERO (&readSet);
        int highest = -1;

        const auto enter = [&] (DNSServiceRef ref)
        {
            const int fd = descriptorOf (ref);
            if (fd < 0)
                return;
            FD_SET (fd, &readSet);
            highest = std::max (highest, fd);
        };

        enter (state.browseRef);
        for (auto* r : state.resolves)
            enter (r->ref);

        timeval timeout { 0, 200000 };

        if (highest < 0)
        {
            select (0, nullptr, nullptr, nullptr, &timeout);
            continue;
        }

        if (select (highest + 1, &readSet, nullptr, nullptr, &timeout) <= 0)
            continue;

        const int browseFd = descriptorOf (state.browseRef);
        if (browseFd >= 0 && FD_ISSET (browseFd, &readSet))
            DNSServiceProcessResult (state.browseRef);

        // Indexed: the browse callback above may have appended resolves, and the walk includes them.
        // A resolve whose rig the browse has just reported gone delivers nothing more.
        for (size_t i = 0; i < state.resolves.size(); ++i)
        {
            auto* r = state.resolves[i];
            const int fd = descriptorOf (r->ref);
            if (! r->ended && fd >= 0 && FD_ISSET (fd, &readSet))
                DNSServiceProcessResult (r->ref);
        }
        releaseEndedResolves (state);
    }

    for (auto* r : state.resolves)
    {
        DNSServiceRefDeallocate (r->ref);
        delete r;
    }
    DNSServiceRefDeallocate (state.browseRef);

    if (state.failed)
    {
        const std::lock_guard<std::mutex> lock (run.mutex);
        run.rigs.clear();
    }
}

} // namespace corvane::vodede

#include "VodedeMdnsBrowser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <sys/select.h>

namespace corvane::vodede
{
namespace
{
struct ResolveCtx
{
    VodedeMdnsBrowser* owner = nullptr;
    juce::String name;
    DNSServiceRef ref = nullptr;
};

// One discovery run's handles; lives on the discovery thread's stack.
struct BrowserState
{
    DNSServiceRef browseRef = nullptr;
    std::vector<ResolveCtx*> resolves;
};

struct BrowseCtx
{
    VodedeMdnsBrowser* owner = nullptr;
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

void DNSSD_API resolveCb (DNSServiceRef,
                          DNSServiceFlags,
                          uint32_t,
                          DNSServiceErrorType errorCode,
                          const char*,
                          const char* hostTarget,
                          uint16_t port,
                          uint16_t txtLength,
                          const unsigned char* txt,
                          void* context)
{
    if (context == nullptr || errorCode != kDNSServiceErr_NoError || hostTarget == nullptr)
        return;

    auto* ctx = static_cast<ResolveCtx*> (context);
    ctx->owner->onResolved (ctx->name,
                            fromUtf8 (hostTarget),
                            ntohs (port),
                            parseVodedeMdnsStreams (txt, txtLength),
                            parseVodedeMdnsPluginVersion (txt, txtLength));
}

void DNSSD_API browseCb (DNSServiceRef,
                         DNSServiceFlags flags,
                         uint32_t interfaceIndex,
                         DNSServiceErrorType errorCode,
                         const char* serviceName,
                         const char* serviceType,
                         const char* replyDomain,
                         void* context)
{
    if (context == nullptr || errorCode != kDNSServiceErr_NoError || serviceName == nullptr)
        return;

    auto* ctx = static_cast<BrowseCtx*> (context);

    if ((flags & kDNSServiceFlagsAdd) != 0)
    {
        auto* resolve = new ResolveCtx { ctx->owner, fromUtf8 (serviceName), nullptr };
        if (DNSServiceResolve (&resolve->ref, 0, interfaceIndex, serviceName, serviceType, replyDomain,
                               resolveCb, resolve)
            == kDNSServiceErr_NoError)
            ctx->state->resolves.push_back (resolve);
        else
            delete resolve;
    }
    else
    {
        ctx->owner->onRemoved (fromUtf8 (serviceName));
    }
}
} // namespace

VodedeMdnsBrowser::~VodedeMdnsBrowser()
{
    stop();
}

void VodedeMdnsBrowser::start()
{
    stop();
#if JUCE_LINUX
    // Avahi's DNS-SD compatibility library otherwise prints a warning into the host's output on
    // first use; a user's own setting is kept.
    setenv ("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
    running.store (true, std::memory_order_relaxed);
    thread = std::thread ([this] { runLoop(); });
}

void VodedeMdnsBrowser::stop()
{
    running.store (false, std::memory_order_relaxed);
    if (thread.joinable())
        thread.join();

    const std::lock_guard<std::mutex> lock (mutex);
    rigs.clear();
}

std::vector<DiscoveredRig> VodedeMdnsBrowser::snapshot() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return rigs;
}

void VodedeMdnsBrowser::onResolved (const juce::String& name,
                                    const juce::String& host,
                                    int port,
                                    std::vector<VodedeMdnsStream> streams,
                                    uint32_t pluginVersion)
{
    const std::lock_guard<std::mutex> lock (mutex);

    const auto it = std::find_if (rigs.begin(), rigs.end(), [&] (const DiscoveredRig& r) { return r.name == name; });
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

void VodedeMdnsBrowser::onRemoved (const juce::String& name)
{
    const std::lock_guard<std::mutex> lock (mutex);
    rigs.erase (std::remove_if (rigs.begin(), rigs.end(), [&] (const DiscoveredRig& r) { return r.name == name; }),
                rigs.end());
}

void VodedeMdnsBrowser::runLoop()
{
    BrowserState state;
    BrowseCtx browseCtx { this, &state };

    if (DNSServiceBrowse (&state.browseRef, 0, 0, vodedeMdnsServiceType, nullptr, browseCb, &browseCtx)
        != kDNSServiceErr_NoError)
        return;

    while (running.load (std::memory_order_relaxed))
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
        for (size_t i = 0; i < state.resolves.size(); ++i)
        {
            auto* r = state.resolves[i];
            const int fd = descriptorOf (r->ref);
            if (fd >= 0 && FD_ISSET (fd, &readSet))
                DNSServiceProcessResult (r->ref);
        }
    }

    for (auto* r : state.resolves)
    {
        DNSServiceRefDeallocate (r->ref);
        delete r;
    }
    DNSServiceRefDeallocate (state.browseRef);
}

} // namespace corvane::vodede

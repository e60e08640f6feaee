#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <juce_core/juce_core.h>

#include "net/VodedeMdnsTxt.h"

namespace corvane::vodede
{

// One rig found on the network, built whole from one resolve result.
struct DiscoveredRig
{
    juce::String name; // service instance name, the key of the list
    juce::String host; // host name the instance resolved to
    int port = 0;      // advertised port; recorded only
    std::vector<VodedeMdnsStream> streams;
    uint32_t pluginVersion = 0;
};

// Lists the rigs on the local network over DNS-SD. One discovery thread browses the rigs' service
// type, resolves every instance it hears of and keeps one entry per instance name. The message
// thread starts, stops and copies the list; the thread's callbacks change it.
class VodedeMdnsBrowser
{
public:
    VodedeMdnsBrowser() = default;
    ~VodedeMdnsBrowser();

    // Stops any run, then starts a new one with an empty list. Returns at once.
    void start();

    // Ends the run (within about one 200 ms wait), joins the thread and empties the list.
    void stop();

    std::vector<DiscoveredRig> snapshot() const;

    // Called on the discovery thread by the DNS-SD callbacks.
    void onResolved (const juce::String& name,
                     const juce::String& host,
                     int port,
                     std::vector<VodedeMdnsStream> streams,
                     uint32_t pluginVersion);
    void onRemoved (const juce::String& name);

private:
    void runLoop();

    std::thread thread;
    std::atomic<bool> running { false };
    mutable std::mutex mutex;
    std::vector<DiscoveredRig> rigs;

    JUCE_DECLARE_NON_COPYABLE (VodedeMdnsBrowser)
};

} // namespace corvane::vodede

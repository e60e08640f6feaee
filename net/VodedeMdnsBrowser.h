#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
//
// A DNS-SD call can hang for as long as its daemon does (25 s when it is frozen), so no operation
// here waits for the discovery thread: each run owns its state, the thread runs under
// VodedeBackgroundJobs, and a stopped run finishes in the background into a list that nobody
// reads any more. One thread per browser serves its runs one after another: a run asked for while
// an earlier one is still ending begins when that one has ended, and supersedes any other run
// still waiting to begin.
class VodedeMdnsBrowser
{
public:
    VodedeMdnsBrowser();
    ~VodedeMdnsBrowser();

    // Stops any run, then starts a new one with an empty list. Returns at once.
    void start();

    // Tells the run to end and empties the list. Returns at once; the run ends by itself.
    void stop();

    std::vector<DiscoveredRig> snapshot() const;

    // Change the current run's list, as the DNS-SD callbacks change their run's list.
    void onResolved (const juce::String& name, const juce::String& host, int port,
                     std::vector<VodedeMdnsStream> streams, uint32_t pluginVersion);
    void onRemoved (const juce::String& name);

    // One discovery run: its flag and its list, shared by the browser and the run's thread, so
    // either may go first. Defined in the source file.
    struct Run;

private:
    // What the browser shares with its discovery thread, which may outlive it.
    struct Runs;

    static void runLoop (Run& run);

    std::shared_ptr<Run> currentRun() const;

    const std::shared_ptr<Runs> runs;

    JUCE_DECLARE_NON_COPYABLE (VodedeMdnsBrowser)
};

} // namespace corvane::vodede

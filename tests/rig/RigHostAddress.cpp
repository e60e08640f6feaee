#include "RigHostAddress.h"

#include <chrono>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/thread-watch.h>

namespace vodederig
{
namespace
{
void onClientState (AvahiClient*, AvahiClientState, void*) {}

void onGroupState (AvahiEntryGroup*, AvahiEntryGroupState state, void* context)
{
    static_cast<std::atomic<int>*> (context)->store (state);
}
} // namespace

RigHostAddress::~RigHostAddress() { withdraw(); }

bool RigHostAddress::publish (const std::string& host, const std::string& ipv4, int timeoutMs)
{
    withdraw();

    AvahiAddress address;
    if (avahi_address_parse (ipv4.c_str(), AVAHI_PROTO_INET, &address) == nullptr)
        return false;

    poll = avahi_threaded_poll_new();
    if (poll == nullptr)
        return false;
    int error = 0;
    client = avahi_client_new (avahi_threaded_poll_get (poll), AvahiClientFlags (0), onClientState, nullptr, &error);
    if (client == nullptr)
    {
        withdraw();
        return false;
    }

    // Set up before the poll thread runs, so nothing here races it; the group's state arrives on
    // that thread.
    groupState = -1;
    auto* group = avahi_entry_group_new (client, onGroupState, &groupState);
    // No reverse entry: the loopback address is the rig's alone, and its name is not the machine's.
    if (group == nullptr
        || avahi_entry_group_add_address (group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                          host.c_str(), &address)
               < 0
        || avahi_entry_group_commit (group) < 0 || avahi_threaded_poll_start (poll) < 0)
    {
        withdraw();
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (groupState.load() != AVAHI_ENTRY_GROUP_ESTABLISHED && std::chrono::steady_clock::now() < deadline)
    {
        const int state = groupState.load();
        if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    if (groupState.load() == AVAHI_ENTRY_GROUP_ESTABLISHED)
        return true;
    withdraw();
    return false;
}

void RigHostAddress::withdraw()
{
    if (poll != nullptr)
        avahi_threaded_poll_stop (poll);
    if (client != nullptr)
        avahi_client_free (client); // frees its entry group, which takes the name off the network
    if (poll != nullptr)
        avahi_threaded_poll_free (poll);
    client = nullptr;
    poll = nullptr;
}
} // namespace vodederig

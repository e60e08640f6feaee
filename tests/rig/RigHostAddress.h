#pragma once

#include <atomic>
#include <string>

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace vodederig
{
// A host name of the rig's own in the local domain ("studio.local"), published with one IPv4
// address, so that a rig registered under it resolves to the loopback address its UDP end
// listens on. Avahi's DNS-SD compatibility library cannot register an address record
// (DNSServiceRegisterRecord is a stub there), so this speaks to the daemon through its own client
// library. The destructor withdraws the name.
class RigHostAddress
{
public:
    RigHostAddress() = default;
    ~RigHostAddress();
    RigHostAddress (const RigHostAddress&) = delete;
    RigHostAddress& operator= (const RigHostAddress&) = delete;

    // Publishes host with address and waits until the daemon has established it; false when it
    // refused, the name is taken or no answer came in time.
    bool publish (const std::string& host, const std::string& ipv4, int timeoutMs = 15000);

    void withdraw();

private:
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::atomic<int> groupState { -1 };
};
} // namespace vodederig

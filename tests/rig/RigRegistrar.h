#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <dns_sd.h>

namespace vodederig
{
// The rig's DNS-SD registration: one service instance of the rigs' service type with a TXT record.
// Every call runs on the caller's thread; results from the daemon are handled in registerRig and
// poll. The destructor withdraws the instance.
class RigRegistrar
{
public:
    RigRegistrar() = default;
    ~RigRegistrar();
    RigRegistrar (const RigRegistrar&) = delete;
    RigRegistrar& operator= (const RigRegistrar&) = delete;

    // Registers the instance (name in UTF-8) and waits until the daemon has established it. host
    // is the name the instance resolves to, such as one published by RigHostAddress; empty: the
    // machine's own. Returns kDNSServiceErr_NoError or the error that came back:
    // kDNSServiceErr_NameConflict when the name is taken, kDNSServiceErr_Unknown when no answer
    // came in time.
    DNSServiceErrorType registerRig (const std::string& name, int port, const std::vector<uint8_t>& txt,
                                     int timeoutMs = 15000, const std::string& host = {});

    // Replaces the TXT record of the registered instance.
    bool updateTxt (const std::vector<uint8_t>& txt);

    // Handles what the daemon sent, waiting up to waitMs for it. False once the registration failed.
    bool poll (int waitMs);

    // Takes the instance off the network.
    void withdraw();

    bool isRegistered() const { return ref != nullptr && result == kDNSServiceErr_NoError; }

private:
    static void DNSSD_API registerCb (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode, const char* name,
                                      const char*, const char*, void* context);

    DNSServiceRef ref = nullptr;
    bool answered = false;
    std::string registered;
    DNSServiceErrorType result = kDNSServiceErr_NoError;
};
} // namespace vodederig

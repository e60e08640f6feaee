/*
 * Registers one DNS-SD service instance through the dns_sd API and handles the daemon's answers on
 * the caller's thread. registerRig drops any earlier registration, starts a new one with this
 * object as the callback context, and calls poll in 100 ms slices until registerCb has stored the
 * daemon's answer or the deadline passes. Any failure withdraws the ref, and isRegistered,
 * updateTxt and poll all depend on ref and result.
 */
#include "RigRegistrar.h"

#include <arpa/inet.h>
#include <chrono>
#include <sys/select.h>

#include "net/VodedeMdnsTxt.h"

namespace vodederig
{
RigRegistrar::~RigRegistrar() { withdraw(); }

void DNSSD_API RigRegistrar::registerCb (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode,
                                         const char* name, const char*, const char*, void* context)
{
    // The context is the this pointer handed to DNSServiceRegister.
    auto* self = static_cast<RigRegistrar*> (context);
    self->answered = true;
    self->result = errorCode;
    if (errorCode == kDNSServiceErr_NoError && name != nullptr)
        self->registered = name;
}

DNSServiceErrorType RigRegistrar::registerRig (const std::string& name, int port, const std::vector<uint8_t>& txt,
                                               int timeoutMs, const std::string& host)
{
    // Withdraw and reset first, so an answer left from an earlier registration cannot count as
    // this one's.
    withdraw();
    answered = false;
    result = kDNSServiceErr_NoError;
    registered.clear();

    const auto err = DNSServiceRegister (&ref, 0, 0, name.c_str(), corvane::vodedeMdnsServiceType, nullptr,
                                         host.empty() ? nullptr : host.c_str(), htons (static_cast<uint16_t> (port)),
                                         static_cast<uint16_t> (txt.size()), txt.data(), registerCb, this);
    if (err != kDNSServiceErr_NoError)
    {
        // Null ref keeps isRegistered false and stops withdraw from deallocating a ref that was
        // never set up.
        ref = nullptr;
        return err;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // registerCb runs only inside DNSServiceProcessResult, which poll calls when the socket is
    // readable.
    while (! answered && std::chrono::steady_clock::now() < deadline)
        poll (100);

    if (! answered)
        result = kDNSServiceErr_Unknown;
    // The daemon renames an instance whose name is taken; a rig that asked for a name wants that one.
    else if (result == kDNSServiceErr_NoError && registered != name)
        result = kDNSServiceErr_NameConflict;
    if (result != kDNSServiceErr_NoError)
    {
        const auto failure = result;
        withdraw();
        return failure;
    }
    return kDNSServiceErr_NoError;
}

bool RigRegistrar::updateTxt (const std::vector<uint8_t>& txt)
{
    if (! isRegistered())
        return false;
    // A null record ref updates the service's primary TXT record.
    return DNSServiceUpdateRecord (ref, nullptr, 0, static_cast<uint16_t> (txt.size()), txt.data(), 0)
           == kDNSServiceErr_NoError;
}

bool RigRegistrar::poll (int waitMs)
{
    if (ref == nullptr)
        return false;

    const int fd = DNSServiceRefSockFD (ref);
    // FD_SET on a descriptor at or above FD_SETSIZE would write past the set.
    if (fd < 0 || fd >= FD_SETSIZE)
        return false;

    fd_set readSet;
    FD_ZERO (&readSet);
    FD_SET (fd, &readSet);
    // For example, 1500 ms gives 1 s and 500000 µs.
    timeval timeout { waitMs / 1000, (waitMs % 1000) * 1000 };
    if (select (fd + 1, &readSet, nullptr, nullptr, &timeout) > 0)
        DNSServiceProcessResult (ref);

    // This is also true while no answer has come yet.
    return result == kDNSServiceErr_NoError;
}

void RigRegistrar::withdraw()
{
    if (ref != nullptr)
        DNSServiceRefDeallocate (ref);
    ref = nullptr;
}
} // namespace vodederig

/*
 * Passes address lookups straight through to the system's getaddrinfo, changing nothing.
 */
#include "net/VodedeAddrInfo.h"

namespace corvane
{
int vodedeGetAddrInfo (const char* host, const char* service, const addrinfo* hints, addrinfo** results)
{
    // Returns getaddrinfo's own status code; a filled results list is freed with freeaddrinfo.
    return ::getaddrinfo (host, service, hints, results);
}
} // namespace corvane

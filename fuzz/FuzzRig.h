#pragma once

// A rig of the fuzz target's own, on a UDP socket at 127.0.0.1 in the same process: it answers
// the next Subscribe it receives with the datagrams it was given, in order, and keeps that
// Subscribe for the target to check. Loopback only: nothing leaves the process's host.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/VodedeNetClient.h"

class FuzzRig
{
public:
    using Bytes = std::vector<uint8_t>;

    FuzzRig()
    {
        fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (a);
        if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a)) != 0
            || ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &length) != 0)
            __builtin_trap(); // no loopback: the target cannot run
        boundPort = ntohs (a.sin_port);
        thread = std::thread ([this] { serve(); });
    }

    ~FuzzRig()
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            stopping = true;
        }
        thread.join();
        ::close (fd);
    }

    uint16_t port() const { return boundPort; }

    sockaddr_in address() const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        a.sin_port = htons (boundPort);
        return a;
    }

    // The answers to the next Subscribe; forgets any earlier one that was never asked for. What
    // waits in the socket now was sent before the caller's client existed (a client that got no
    // answer in time sends its Subscribe again): it is dropped, not taken for the next one.
    void answerNextSubscribe (std::vector<Bytes> datagrams)
    {
        const std::lock_guard<std::mutex> g (lock);
        uint8_t stale[2048];
        while (::recv (fd, stale, sizeof (stale), MSG_DONTWAIT) >= 0)
        {
        }
        answers = std::move (datagrams);
        armed = true;
        subscribe.reset();
    }

    // The Subscribe that was answered, once every answer has been sent; nothing after the bound.
    std::optional<Bytes> waitForSubscribe (int timeoutMs)
    {
        std::unique_lock<std::mutex> g (lock);
        done.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] { return subscribe.has_value(); });
        auto result = std::move (subscribe);
        subscribe.reset();
        armed = false;
        return result;
    }

private:
    void serve()
    {
        uint8_t datagram[2048];
        for (;;)
        {
            {
                const std::lock_guard<std::mutex> g (lock);
                if (stopping)
                    return;
            }
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 20) < 1)
                continue;

            // Received under the lock, so that a datagram is either drained by the next arming or
            // read after it, never read before it and answered after it.
            const std::lock_guard<std::mutex> g (lock);
            sockaddr_storage from {};
            socklen_t fromLength = sizeof (from);
            const auto got = ::recvfrom (fd, datagram, sizeof (datagram), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*> (&from), &fromLength);
            corvane::VodedeCtrlMessage message;
            if (got < 1 || ! corvane::parseVodedeCtrl (datagram, static_cast<size_t> (got), message)
                || message.type != corvane::VodedeCtrlType::Subscribe)
                continue;

            if (! armed || subscribe.has_value())
                continue;
            for (const auto& d : answers)
                (void) ::sendto (fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*> (&from), fromLength);
            subscribe = Bytes (datagram, datagram + got);
            done.notify_all();
        }
    }

    int fd = -1;
    uint16_t boundPort = 0;
    std::mutex lock;
    std::condition_variable done;
    bool stopping = false;
    bool armed = false;
    std::vector<Bytes> answers;
    std::optional<Bytes> subscribe;
    std::thread thread;
};

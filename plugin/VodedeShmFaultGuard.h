#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::vodede
{
// The fault guard's table grows by blocks linked once and kept for the life of the process.
struct VodedeShmFaultGuardBlock
{
    static constexpr size_t slotCount = 64;
    std::atomic<uint64_t> slots[slotCount] {};
    std::atomic<bool> struck[slotCount] {};
    std::atomic<VodedeShmFaultGuardBlock*> next { nullptr };
};

// A disposition that the guard found in place when it put its handler in, and the one it found
// before that; kept for the life of the process, so the handler may follow them without a lock.
struct VodedeShmFaultGuardLink
{
    struct sigaction found;
    const VodedeShmFaultGuardLink* older;
};

// A call of the guard's handler into a disposition it found, while it is under way: the thread,
// the frame of the handler that made it, and the link it called.
struct VodedeShmFaultGuardCall
{
    std::atomic<long> thread { 0 };
    std::atomic<uintptr_t> frame { 0 };
    std::atomic<const VodedeShmFaultGuardLink*> target { nullptr };
};

// A rig may shrink its shared-memory object while it is mapped (the system allows it), and a read
// past the object's new end raises SIGBUS. The timer notices the new size at its next tick and
// hands the region back; until then a read that faults inside one of our regions finds zero
// pages put in place of the whole mapping, so the host lives on and the reader sees a writer
// that stands still. Every other SIGBUS, a fault elsewhere or a signal sent by a process, is
// handled as it would have been without us. A handler that a host or another plug-in puts in after
// ours is found when the next region is mapped, and ours goes back in front of it.
class VodedeShmFaultGuard
{
public:
    // Called on the message thread right after a region is mapped, and before it is unmapped.
    // False when the region cannot be guarded; it must not be read then.
    static bool add (const void* base, size_t bytes) noexcept
    {
        const auto word = pack (base, bytes);
        if (! install() || word == 0)
            return false;

        for (auto* block = &firstBlock;;)
        {
            for (size_t i = 0; i < Block::slotCount; ++i)
            {
                uint64_t empty = 0;
                if (block->slots[i].compare_exchange_strong (empty, word))
                {
                    block->struck[i].store (false);
                    return true;
                }
            }

            auto* next = block->next.load();
            if (next == nullptr)
            {
                // Blocks are never freed, so the handler may walk them at any time without a lock.
                auto* fresh = new (std::nothrow) Block();
                if (fresh == nullptr)
                    return false;
                if (block->next.compare_exchange_strong (next, fresh))
                    next = fresh;
                else
                    delete fresh;
            }
            block = next;
        }
    }

    static void remove (const void* base) noexcept
    {
        if (base == nullptr)
            return;
        for (auto* block = &firstBlock; block != nullptr; block = block->next.load())
            for (auto& slot : block->slots)
                if (beginOf (slot.load()) == reinterpret_cast<uintptr_t> (base))
                    slot.store (0);
    }

    // Whether a read has faulted inside this region since it was mapped.
    static bool struckAt (const void* base) noexcept
    {
        if (base == nullptr)
            return false;
        for (auto* block = &firstBlock; block != nullptr; block = block->next.load())
            for (size_t i = 0; i < Block::slotCount; ++i)
                if (beginOf (block->slots[i].load()) == reinterpret_cast<uintptr_t> (base))
                    return block->struck[i].load();
        return false;
    }

private:
    using Block = VodedeShmFaultGuardBlock;
    using Link = VodedeShmFaultGuardLink;
    using ChainedCall = VodedeShmFaultGuardCall;

    // One word per region, so the handler never sees half of an entry: the first page's number
    // above bit 28, the count of pages below it.
    static uintptr_t pageBytes() noexcept
    {
        static const auto bytes = static_cast<uintptr_t> (::sysconf (_SC_PAGESIZE));
        return bytes;
    }

    static uint64_t pack (const void* base, size_t bytes) noexcept
    {
        const auto page = pageBytes();
        const auto first = reinterpret_cast<uintptr_t> (base) / page;
        const auto pages = (bytes + page - 1) / page;
        if (first == 0 || pages == 0 || pages >= (uint64_t { 1 } << 28) || first >= (uint64_t { 1 } << 36))
            return 0;
        return static_cast<uint64_t> (first) << 28 | pages;
    }

    static uintptr_t beginOf (uint64_t word) noexcept { return static_cast<uintptr_t> (word >> 28) * pageBytes(); }
    static size_t bytesOf (uint64_t word) noexcept
    {
        return static_cast<size_t> (word & ((uint64_t { 1 } << 28) - 1)) * pageBytes();
    }

    // Puts our handler in front of whatever disposition is in place, unless it is ours already.
    static bool install() noexcept
    {
        pageBytes();
        static std::mutex installing;
        const std::lock_guard<std::mutex> lock (installing);

        struct sigaction current
        {
        };
        if (::sigaction (SIGBUS, nullptr, &current) != 0)
            return false;
        if (isOurs (current))
            return true;
        if (! remember (current))
            return false;

        struct sigaction action
        {
        };
        action.sa_sigaction = &onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset (&action.sa_mask);
        struct sigaction replaced
        {
        };
        if (::sigaction (SIGBUS, &action, &replaced) != 0)
            return false;
        // Another thread's handler that came in between is chained as well.
        return isOurs (replaced) || remember (replaced);
    }

    static bool isOurs (const struct sigaction& action) noexcept
    {
        return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &onFault;
    }

    static bool sameHandler (const struct sigaction& a, const struct sigaction& b) noexcept
    {
        const bool info = (a.sa_flags & SA_SIGINFO) != 0;
        return info == ((b.sa_flags & SA_SIGINFO) != 0)
               && (info ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
    }

    // A host that puts its handler back again and again is remembered once; one that keeps
    // changing handlers stops being chained after a while, and our regions are refused.
    static constexpr int maxLinks = 32;

    static bool remember (const struct sigaction& found) noexcept
    {
        const auto* newest = newestLink.load();
        if (newest != nullptr && sameHandler (newest->found, found))
            return true;
        if (linkCount >= maxLinks)
            return false;
        auto* link = new (std::nothrow) Link { found, newest };
        if (link == nullptr)
            return false;
        ++linkCount;
        newestLink.store (link);
        return true;
    }

    // The codes of a SIGBUS that the kernel raises for a memory access; kill and sigqueue give
    // codes of their own (SI_USER, SI_QUEUE), and their address field holds no address.
    static bool raisedByAccess (const siginfo_t* info) noexcept
    {
        return info != nullptr
               && (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR || info->si_code == BUS_ADRALN);
    }

    // Puts zero pages in place of the guarded region that holds the address; false when no
    // region does, or the mapping fails.
    static bool absorb (uintptr_t address) noexcept
    {
        for (auto* block = &firstBlock; block != nullptr; block = block->next.load())
        {
            for (size_t i = 0; i < Block::slotCount; ++i)
            {
                const auto word = block->slots[i].load();
                const auto begin = beginOf (word);
                if (word == 0 || address < begin || address - begin >= bytesOf (word))
                    continue;
                // mmap is a plain system call; the faulting read resumes on the zero pages.
                if (::mmap (reinterpret_cast<void*> (begin), bytesOf (word), PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                    == MAP_FAILED)
                    return false;
                block->struck[i].store (true);
                return true;
            }
        }
        return false;
    }

    static void onFault (int sig, siginfo_t* info, void* context)
    {
        // The code the signal interrupted finds errno as it left it, whatever ran in between.
        const int savedErrno = errno;
        handle (sig, info, context);
        errno = savedErrno;
    }

    static void handle (int sig, siginfo_t* info, void* context)
    {
        const bool fault = raisedByAccess (info);
        if (fault && absorb (reinterpret_cast<uintptr_t> (info->si_addr)))
            return;

        // A handler we chained to may pass the signal on to the disposition it found, which can
        // be ours: this call then continues with the disposition found before that handler.
        const long thread = ::syscall (SYS_gettid);
        const auto frame = reinterpret_cast<uintptr_t> (__builtin_frame_address (0));
        const Link* link = newestLink.load();
        if (const auto* outer = enclosingCall (thread, frame))
            link = outer->target.load()->older;

        struct sigaction before
        {
        };
        before.sa_handler = SIG_DFL;
        if (link != nullptr)
            before = link->found;

        const bool withInfo = (before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr;
        if (withInfo || (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr))
        {
            auto* call = enter (thread, frame, link);
            if (withInfo)
                before.sa_sigaction (sig, info, context);
            else
                before.sa_handler (sig);
            if (call != nullptr)
                call->thread.store (0);
            return;
        }
        // A signal that was sent is ignored as the earlier disposition says, and this guard stays.
        if (! fault && before.sa_handler == SIG_IGN)
            return;

        // The default action, as without us: a fault repeats on return (an ignored fault ends the
        // process all the same); a sent signal is raised again and arrives once this returns.
        struct sigaction fallback
        {
        };
        fallback.sa_handler = SIG_DFL;
        sigemptyset (&fallback.sa_mask);
        ::sigaction (SIGBUS, &fallback, nullptr);
        if (! fault)
            ::raise (SIGBUS);
    }

    static constexpr size_t maxChainedCalls = 32;

    // The innermost call under way on this thread that this handler runs inside of: its frame lies
    // above ours on the stack. A slot whose frame does not is left over from a handler that never
    // returned (one that jumped out), and is free again.
    static ChainedCall* enclosingCall (long thread, uintptr_t frame) noexcept
    {
        ChainedCall* innermost = nullptr;
        for (auto& call : chainedCalls)
        {
            if (call.thread.load() != thread)
                continue;
            const auto at = call.frame.load();
            if (at <= frame)
                call.thread.store (0);
            else if (innermost == nullptr || at < innermost->frame.load())
                innermost = &call;
        }
        return innermost;
    }

    // Null when every slot is taken: the call is made all the same, unrecorded.
    static ChainedCall* enter (long thread, uintptr_t frame, const Link* target) noexcept
    {
        for (auto& call : chainedCalls)
        {
            long free = 0;
            if (call.thread.compare_exchange_strong (free, thread))
            {
                call.frame.store (frame);
                call.target.store (target);
                return &call;
            }
        }
        return nullptr;
    }

    inline static Block firstBlock {};
    inline static std::atomic<const Link*> newestLink { nullptr };
    inline static int linkCount = 0;
    inline static ChainedCall chainedCalls[maxChainedCalls] {};
};

} // namespace corvane::vodede

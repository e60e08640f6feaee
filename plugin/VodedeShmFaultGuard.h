#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include <signal.h>
#include <sys/mman.h>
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

// A rig may shrink its shared-memory object while it is mapped (the system allows it), and a read
// past the object's new end raises SIGBUS. The timer notices the new size at its next tick and
// hands the region back; until then a read that faults inside one of our regions finds zero
// pages put in place of the whole mapping, so the host lives on and the reader sees a writer
// that stands still. Every other SIGBUS, a fault elsewhere or a signal sent by a process, is
// handled as it would have been without us.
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

    static bool install() noexcept
    {
        static const bool installed = []
        {
            pageBytes();
            struct sigaction action
            {
            };
            action.sa_sigaction = &onFault;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset (&action.sa_mask);
            return ::sigaction (SIGBUS, &action, &previous()) == 0;
        }();
        return installed;
    }

    static struct sigaction& previous() noexcept
    {
        static struct sigaction before
        {
        };
        return before;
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
        const bool fault = raisedByAccess (info);
        if (fault && absorb (reinterpret_cast<uintptr_t> (info->si_addr)))
            return;

        const auto& before = previous();
        if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr)
        {
            before.sa_sigaction (sig, info, context);
            return;
        }
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr)
        {
            before.sa_handler (sig);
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

    inline static Block firstBlock {};
};

} // namespace corvane::vodede

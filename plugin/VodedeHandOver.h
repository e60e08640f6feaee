#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

namespace corvane
{

// How the control side hands a source the audio thread reads (a mapped ring, a jitter buffer) to
// and from it without a lock. The source's owner keeps the two flags; this joins them:
//   ready  set by the control side once the source is complete, cleared before it goes;
//   busy   raised by the audio thread for the length of one access.
// Raising busy, testing ready, clearing ready and testing busy are sequentially consistent, so
// the two sides never both pass: either the access finds ready clear, or retire sees it busy.
class VodedeHandOver
{
public:
    // Steps of 1 ms that retire waits for an access under way before it gives up.
    static constexpr int kRetireSteps = 200;

    VodedeHandOver (std::atomic<bool>& readyFlag, std::atomic<bool>& busyFlag) noexcept
        : ready (readyFlag), busy (busyFlag)
    {
    }

    // Audio side: one access, with busy raised for as long as this lives. Converts to true when
    // the source may be used; never waits, locks or allocates.
    class Bracket
    {
    public:
        explicit Bracket (const VodedeHandOver& handOver) noexcept : busy (handOver.busy)
        {
            busy.store (true, std::memory_order_seq_cst);
            open = handOver.ready.load (std::memory_order_seq_cst);
        }

        ~Bracket() { busy.store (false, std::memory_order_release); }

        explicit operator bool() const noexcept { return open; }

    private:
        std::atomic<bool>& busy;
        bool open = false;

        JUCE_DECLARE_NON_COPYABLE (Bracket)
    };

    // Control side, before the source is unmapped, replaced or destroyed: clears ready and waits
    // for an access under way to end. True when no access can reach the source any more; false
    // when one was still open after the bound, and the source must stay where it is for it.
    bool retire() const
    {
        ready.store (false, std::memory_order_seq_cst);

        // One sight of busy clear is enough: an access that starts after it finds ready clear. A
        // fresh load after the loop could see such an access and give up for nothing.
        bool held = busy.load (std::memory_order_seq_cst);
        for (int step = 0; held && step < kRetireSteps; ++step)
        {
            juce::Thread::sleep (1);
            held = busy.load (std::memory_order_seq_cst);
        }
        return ! held;
    }

private:
    std::atomic<bool>& ready;
    std::atomic<bool>& busy;
};

} // namespace corvane

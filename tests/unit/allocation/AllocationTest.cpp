// The audio callback allocates nothing, on any of its paths. This file is an executable of its
// own, since it replaces the allocator for the whole program: every allocation passes through
// the counters below; only those made on the test's own thread while a
// block is being processed are counted.
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include <gtest/gtest.h>

#include "support/Sanitizers.h"
#include "unit/audio/AudioTestSupport.h"

#if VODEDE_SANITIZED
// A sanitizer owns the allocator (and, linked statically, operator new): it reports every
// allocation, C or C++, through its hooks instead. Declared here, as not every compiler ships
// the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));
#endif

namespace
{
thread_local bool counting = false;
std::atomic<long> allocations { 0 };

// The fences keep the compiler from moving the switch past an allocation it knows to be malloc.
void startCounting()
{
    allocations.store (0);
    std::atomic_signal_fence (std::memory_order_seq_cst);
    counting = true;
    std::atomic_signal_fence (std::memory_order_seq_cst);
}

long stopCounting()
{
    std::atomic_signal_fence (std::memory_order_seq_cst);
    counting = false;
    std::atomic_signal_fence (std::memory_order_seq_cst);
    return allocations.load();
}

void noteAllocation()
{
    if (counting)
        allocations.fetch_add (1, std::memory_order_relaxed);
}

#if ! VODEDE_SANITIZED
void* allocate (std::size_t size)
{
    noteAllocation();
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t align)
{
    noteAllocation();
    void* p = nullptr;
    if (::posix_memalign (&p, std::max (sizeof (void*), static_cast<std::size_t> (align)), size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return p;
}
#endif
} // namespace

#if VODEDE_SANITIZED
namespace
{
void onMalloc (const volatile void*, std::size_t) { noteAllocation(); }
void onFree (const volatile void*) {}
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
} // namespace
#else
void* operator new (std::size_t n) { return allocate (n); }
void* operator new[] (std::size_t n) { return allocate (n); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return std::malloc (n == 0 ? 1 : n);
}
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return std::malloc (n == 0 ? 1 : n);
}
void* operator new (std::size_t n, std::align_val_t a) { return allocateAligned (n, a); }
void* operator new[] (std::size_t n, std::align_val_t a) { return allocateAligned (n, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

// Without a sanitizer the C allocator is counted too, through glibc's own entry points, which it
// exports under these names for programs that wrap the allocator.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);
extern "C" void* __libc_memalign (std::size_t, std::size_t);

extern "C" void* malloc (std::size_t n)
{
    noteAllocation();
    return __libc_malloc (n);
}
extern "C" void* calloc (std::size_t a, std::size_t b)
{
    noteAllocation();
    return __libc_calloc (a, b);
}
extern "C" void* realloc (void* p, std::size_t n)
{
    noteAllocation();
    return __libc_realloc (p, n);
}
extern "C" void* memalign (std::size_t align, std::size_t n)
{
    noteAllocation();
    return __libc_memalign (align, n);
}
extern "C" void* aligned_alloc (std::size_t align, std::size_t n)
{
    noteAllocation();
    return __libc_memalign (align, n);
}
extern "C" int posix_memalign (void** out, std::size_t align, std::size_t n)
{
    noteAllocation();
    void* p = __libc_memalign (align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
#endif

using corvane::vodede::VodedePluginProcessor;
using vodedetest::Access;

namespace
{
juce::MidiBuffer noMidi;
void* volatile escape = nullptr;

// Processes one block with the counters on; the allocations it made.
long allocationsIn (VodedePluginProcessor& p, juce::AudioBuffer<float>& b)
{
    startCounting();
    p.processBlock (b, noMidi);
    return stopCounting();
}

// Runs `blocks` blocks of `frames` frames; the most any one of them allocated.
long worstOf (VodedePluginProcessor& p, int blocks, int frames, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, frames);
    long worst = 0;
    for (int i = 0; i < blocks; ++i)
        worst = std::max (worst, allocationsIn (p, b));
    return worst;
}
} // namespace

TEST (AudioAllocation, TheCountersSeeAllocations)
{
    startCounting();
    escape = new int (1);
    EXPECT_GE (stopCounting(), 1);
    delete static_cast<int*> (escape);

    startCounting();
    escape = std::malloc (8);
    EXPECT_EQ (stopCounting(), 1);
    std::free (escape);
}

TEST (AudioAllocation, NoneOnAnyLocalOrSilentPath)
{
    {
        VodedePluginProcessor p; // never prepared; local source absent
        EXPECT_EQ (worstOf (p, 3, 512), 0) << "before prepareToPlay";
        p.prepareToPlay (48000.0, 512);
        EXPECT_EQ (worstOf (p, 3, 512), 0) << "local source not ready";
        EXPECT_EQ (worstOf (p, 1, 0), 0) << "empty block";
        EXPECT_EQ (worstOf (p, 1, 2049), 0) << "block beyond four prepared blocks";
    }

    struct Case
    {
        const char* what;
        uint32_t ringRate;
        double hostRate;
        int prepared, frames, channels;
    };
    const Case cases[] = {
        { "local direct", 48000, 48000.0, 512, 512, 2 },
        { "local direct, mono, long block", 48000, 48000.0, 256, 1024, 1 },
        { "local resampling", 44100, 48000.0, 512, 512, 2 },
        { "local resampling, long block in pieces", 44100, 48000.0, 128, 512, 2 },
        { "local, source over four times faster", 192000, 44100.0, 512, 512, 2 },
    };
    for (const auto& c : cases)
    {
        vodedetest::LocalSourceFixture f (c.ringRate, vodederig::LocalPattern::Count, 65536);
        ASSERT_TRUE (f.open (20000));
        f.p.prepareToPlay (c.hostRate, c.prepared);
        EXPECT_EQ (worstOf (f.p, 20, c.frames, c.channels), 0) << c.what;
        // The ring runs dry: the rest of each block or the FIFO is silence.
        EXPECT_EQ (worstOf (f.p, 40, c.frames, c.channels), 0) << c.what << ", ring dry";
        // A host rate change resets the resampler on the next block.
        f.p.prepareToPlay (c.hostRate * 2.0, c.prepared);
        f.write (8000);
        EXPECT_EQ (worstOf (f.p, 3, c.frames, c.channels), 0) << c.what << ", after a rate change";
    }
}

TEST (AudioAllocation, NoneOnTheNetworkPath)
{
    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    ASSERT_TRUE (vodedetest::connectTo (p, rig));
    p.prepareToPlay (48000.0, 512);
    EXPECT_EQ (worstOf (p, 3, 512), 0) << "before any packet";

    uint64_t sent = 0, next = 0;
    const auto sendPackets = [&] (int count)
    {
        for (int i = 0; i < count; ++i, next += 252)
            rig.sendFrames (next, 252);
        sent += (uint64_t) count;
        return vodedetest::packetsArrived (p, sent);
    };

    ASSERT_TRUE (sendPackets (40));
    EXPECT_EQ (worstOf (p, 10, 512), 0) << "receiving, drift control";

    next += 20000; // far ahead: resync from above
    ASSERT_TRUE (sendPackets (1));
    EXPECT_EQ (worstOf (p, 1, 512), 0) << "resync, too deep";
    EXPECT_EQ (worstOf (p, 20, 512), 0) << "running dry, resync at depth 0";
    EXPECT_EQ (worstOf (p, 2, 2048), 0) << "long block in pieces";

    p.disconnectNetwork();
    EXPECT_EQ (worstOf (p, 5, 512), 0) << "client gone, rate still known";
}

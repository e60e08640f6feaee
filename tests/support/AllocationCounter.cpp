// The allocation counter of AllocationCounter.h. Every allocation passes through the counters
// below; only those made on a thread while it counts are counted.
#include "AllocationCounter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include "support/Sanitizers.h"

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

namespace vodedetest
{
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
} // namespace vodedetest

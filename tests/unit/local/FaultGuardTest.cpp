// The SIGBUS guard over our shared-memory regions, in processes of their own: a case that goes
// wrong ends its process, never the test run. GoogleTest starts each one afresh from this
// executable ("threadsafe" death tests), so no guard or handler of an earlier test is in place.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RigLocalWriter.h"
#include "plugin/VodedeShmFaultGuard.h"
#include "unit/local/LocalTestSupport.h"

using corvane::vodede::VodedeShmFaultGuard;
using corvane::vodede::VodedeShmReader;
using vodederig::LocalRegionWriter;
using vodederig::LocalStreamConfig;

namespace
{
std::string endingText (int status)
{
    if (WIFEXITED (status))
        return "exit " + std::to_string (WEXITSTATUS (status));
    if (WIFSIGNALED (status))
        return std::string ("killed by ") + ::strsignal (WTERMSIG (status));
    return "status " + std::to_string (status);
}

// Runs body in a process of its own and tells how that process ended; a body that returns
// exits with 0.
std::string endingOf (const std::function<void()>& body)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    int status = -1;
    EXPECT_EXIT (
        {
            body();
            std::_Exit (0);
        },
        [&status] (int s)
        {
            status = s;
            return true;
        },
        "");
    return endingText (status);
}

// A region as the test rig writes it, with a descriptor of its own to resize the object by.
// Unlinked once it is opened, so that a process that dies leaves nothing in the system.
class TestRegion
{
public:
    explicit TestRegion (const std::string& tag) : writer (makeWriter (tag))
    {
        fd = ::shm_open (writer->name().c_str(), O_RDWR, 0);
    }
    ~TestRegion()
    {
        if (fd >= 0)
            ::close (fd);
    }

    const std::string& name() const { return writer->name(); }
    size_t bytes() const { return writer->advertisedBytes(); }
    int descriptor() const { return fd; }
    void unlink() const { ::shm_unlink (writer->name().c_str()); }
    bool resize (off_t size) const { return fd >= 0 && ::ftruncate (fd, size) == 0; }

    // Opens it in a reader (the guard comes with it), then unlinks it.
    bool openIn (VodedeShmReader& reader) const
    {
        reader.openRegion (name(), bytes());
        unlink();
        return reader.connected();
    }

private:
    static std::unique_ptr<LocalRegionWriter> makeWriter (const std::string& tag)
    {
        LocalStreamConfig config;
        config.shmName = vodedetest::uniqueShmName (tag);
        config.ringFrames = 1024;
        config.pattern = vodederig::LocalPattern::Count;
        auto writer = std::make_unique<LocalRegionWriter> (config);
        writer->write (1024);
        return writer;
    }

    std::unique_ptr<LocalRegionWriter> writer;
    int fd = -1;
};

// Reads every byte of a mapping, as a reader that ran past a shrunken object's end would.
unsigned readAll (const void* base, size_t bytes)
{
    unsigned sum = 0;
    const auto* p = static_cast<const volatile unsigned char*> (base);
    for (size_t i = 0; i < bytes; ++i)
        sum += p[i];
    return sum;
}
} // namespace

// A rig that re-creates or shrinks its object between the size check and the header test: the
// header is read under the guard, so the open fails at worst.
TEST (ShmFaultGuard, ObjectFlippedBetweenEmptyAndFullWhileOpeningNeverEndsTheProcess)
{
    const auto ending = endingOf (
        []
        {
            // An open region, so that the guard is in place as in a host with another instance.
            const TestRegion kept ("kept");
            VodedeShmReader keptReader;
            if (! kept.openIn (keptReader))
                std::_Exit (2);

            const TestRegion flipped ("flipped");
            const auto full = static_cast<off_t> (flipped.bytes());
            unsigned char header[64] {};
            if (::pread (flipped.descriptor(), header, sizeof (header), 0) != static_cast<ssize_t> (sizeof (header)))
                std::_Exit (3);

            // Re-created as a rig does with O_TRUNC: empty, full size, then its header again.
            std::atomic<bool> stop { false };
            std::thread flipper (
                [&]
                {
                    while (! stop.load())
                    {
                        (void) flipped.resize (0);
                        (void) flipped.resize (full);
                        (void) ::pwrite (flipped.descriptor(), header, sizeof (header), 0);
                    }
                });

            VodedeShmReader reader;
            for (int i = 0; i < 20000; ++i)
                reader.openRegion (flipped.name(), static_cast<size_t> (full));
            stop = true;
            flipper.join();
        });
    EXPECT_EQ (ending, "exit 0");
}

// However many regions are open, a shrunken one reads as zeros and is reported struck.
TEST (ShmFaultGuard, EveryRegionIsGuardedHoweverManyAreOpen)
{
    const auto ending = endingOf (
        []
        {
            std::vector<std::unique_ptr<TestRegion>> regions;
            std::vector<std::unique_ptr<VodedeShmReader>> readers;
            for (int i = 0; i < 130; ++i)
            {
                regions.push_back (std::make_unique<TestRegion> ("many"));
                readers.push_back (std::make_unique<VodedeShmReader>());
                if (! regions.back()->openIn (*readers.back()))
                    std::_Exit (2);
            }

            // The 65th and the last.
            for (const size_t k : { size_t { 64 }, size_t { 129 } })
            {
                const auto* base = readers[k]->getHeader();
                if (! regions[k]->resize (0))
                    std::_Exit (3);
                if (readAll (base, regions[k]->bytes()) != 0 || ! VodedeShmFaultGuard::struckAt (base))
                    std::_Exit (4);
            }
            if (VodedeShmFaultGuard::struckAt (readers[63]->getHeader()) || readers[63]->getHeader()->channels != 2)
                std::_Exit (5);
        });
    EXPECT_EQ (ending, "exit 0");
}

namespace
{
enum class Earlier
{
    Default,
    Ignore,
    Plain,
    WithInfo
};

enum class Event
{
    Sent,         // kill (getpid(), SIGBUS)
    ForeignFault, // a read past the end of a mapping that is not one of our regions
    OwnFault      // a read past the end of our own region, shrunk under its mapping
};

volatile sig_atomic_t handlerCalls = 0;
void* foreignBase = nullptr;
size_t foreignBytes = 0;

// An earlier handler that makes a foreign fault's read resume, as a host's own guard would.
void countAndMend()
{
    handlerCalls = handlerCalls + 1;
    if (foreignBase != nullptr)
        (void) ::mmap (foreignBase, foreignBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}
void plainHandler (int) { countAndMend(); }
void infoHandler (int, siginfo_t*, void*) { countAndMend(); }

void installEarlier (Earlier earlier)
{
    struct sigaction action
    {
    };
    sigemptyset (&action.sa_mask);
    switch (earlier)
    {
        case Earlier::Default:
            action.sa_handler = SIG_DFL;
            break;
        case Earlier::Ignore:
            action.sa_handler = SIG_IGN;
            break;
        case Earlier::Plain:
            action.sa_handler = &plainHandler;
            break;
        case Earlier::WithInfo:
            action.sa_sigaction = &infoHandler;
            action.sa_flags = SA_SIGINFO;
            break;
    }
    ::sigaction (SIGBUS, &action, nullptr);
}

// Makes the event happen; returns only when the process lives on and every byte read was zero.
void cause (Event event, const TestRegion& ours, const VodedeShmReader& reader)
{
    if (event == Event::Sent)
    {
        ::kill (::getpid(), SIGBUS);
        return;
    }
    if (event == Event::OwnFault)
    {
        if (! ours.resize (0) || readAll (reader.getHeader(), ours.bytes()) != 0
            || ! VodedeShmFaultGuard::struckAt (reader.getHeader()))
            std::_Exit (103);
        return;
    }

    const TestRegion foreign ("foreign");
    foreignBytes = foreign.bytes();
    foreignBase = ::mmap (nullptr, foreignBytes, PROT_READ, MAP_SHARED, foreign.descriptor(), 0);
    foreign.unlink();
    if (foreignBase == MAP_FAILED)
        std::_Exit (101);
    if (! foreign.resize (0) || readAll (foreignBase, foreignBytes) != 0)
        std::_Exit (102);
}

void installWithInfo (void (*handler) (int, siginfo_t*, void*), struct sigaction* found = nullptr)
{
    struct sigaction action
    {
    };
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGBUS, &action, found);
}

// The event, with or without the guard installed after the earlier disposition; a process that
// lives on exits with the number of calls its earlier handler got. With ownFaultAfter, a shrink of
// our own region afterwards must still be absorbed without reaching the earlier handler.
void runEvent (Earlier earlier, Event event, bool guarded, bool ownFaultAfter)
{
    installEarlier (earlier);

    const TestRegion ours ("ours");
    VodedeShmReader reader;
    if (guarded && ! ours.openIn (reader))
        std::_Exit (100);
    ours.unlink();

    cause (event, ours, reader);
    if (ownFaultAfter)
        cause (Event::OwnFault, ours, reader);

    std::_Exit (handlerCalls);
}
} // namespace

// A SIGBUS that is not a fault on one of our regions ends, or not, as it would without the guard:
// a sent one is ignored, handled or kills as the earlier disposition says, a foreign fault goes to
// the earlier handler or kills; and the guard keeps guarding afterwards.
TEST (ShmFaultGuard, SignalsThatAreNotOurFaultsEndAsWithoutTheGuard)
{
    const struct
    {
        const char* earlier;
        Earlier disposition;
    } earliers[] = { { "default", Earlier::Default },
                     { "ignored", Earlier::Ignore },
                     { "plain handler", Earlier::Plain },
                     { "handler with siginfo", Earlier::WithInfo } };

    for (const auto& e : earliers)
    {
        for (const auto event : { Event::Sent, Event::ForeignFault })
        {
            SCOPED_TRACE (std::string (e.earlier) + (event == Event::Sent ? ", sent with kill" : ", foreign fault"));
            const auto without = endingOf ([&] { runEvent (e.disposition, event, false, false); });
            EXPECT_EQ (endingOf ([&] { runEvent (e.disposition, event, true, false); }), without);
            // A process that lives on is still guarded. Runs in every case: a child process finds
            // its statement by counting the death tests before it, so their number never varies.
            EXPECT_EQ (endingOf ([&] { runEvent (e.disposition, event, true, true); }), without);
        }
    }
}

namespace
{
// A handler installed after ours, as a crash reporter installs its own: it counts the signal, then
// either hands it to the disposition it found (calling it when it is a handler) or puts the
// default action back and lets the signal take it.
enum class Later
{
    TakesDefault,
    ChainsToFound
};

Later laterKind = Later::TakesDefault;
struct sigaction laterFound
{
};

void laterHandler (int sig, siginfo_t* info, void* context)
{
    handlerCalls = handlerCalls + 1;
    if (laterKind == Later::ChainsToFound && (laterFound.sa_flags & SA_SIGINFO) != 0
        && laterFound.sa_sigaction != nullptr)
    {
        laterFound.sa_sigaction (sig, info, context);
        return;
    }

    struct sigaction restore
    {
    };
    if (laterKind == Later::ChainsToFound)
        restore = laterFound;
    else
        restore.sa_handler = SIG_DFL;
    ::sigaction (SIGBUS, &restore, nullptr);
    if (info == nullptr || info->si_code == SI_USER || info->si_code == SI_QUEUE)
        ::raise (SIGBUS);
}

// A first region opens (the guard goes in), the later handler is installed, and, with
// secondRegion, another region opens; then the event. A process that lives on exits with the
// number of calls the later handler got.
void runAfterLaterHandler (Later kind, Event event, bool secondRegion)
{
    const TestRegion first ("first");
    VodedeShmReader firstReader;
    if (! first.openIn (firstReader))
        std::_Exit (100);

    laterKind = kind;
    installWithInfo (&laterHandler, &laterFound);

    const TestRegion second ("second");
    VodedeShmReader secondReader;
    if (secondRegion && ! second.openIn (secondReader))
        std::_Exit (104);
    second.unlink();

    cause (event, second, secondReader);
    std::_Exit (handlerCalls);
}
} // namespace

// A handler that a host or another plug-in installs after our first region is mapped is found at
// the next region's opening and put behind ours: the region it would have left unguarded reads
// as zeros, and every other SIGBUS still reaches it once, ending as it would without the second
// region (never going round between the two handlers).
TEST (ShmFaultGuard, HandlerInstalledAfterTheFirstRegionIsChainedAtTheNextOpening)
{
    for (const auto kind : { Later::TakesDefault, Later::ChainsToFound })
    {
        SCOPED_TRACE (kind == Later::TakesDefault ? "later handler takes the default" : "later handler chains");
        EXPECT_EQ (endingOf ([&] { runAfterLaterHandler (kind, Event::OwnFault, true); }), "exit 0");

        for (const auto event : { Event::Sent, Event::ForeignFault })
        {
            SCOPED_TRACE (event == Event::Sent ? "sent with kill" : "foreign fault");
            // Killed by SIGBUS, or by the sanitizer's report of it in those builds; going round
            // between the two handlers would end in a stack overflow instead.
            const auto without = endingOf ([&] { runAfterLaterHandler (kind, event, false); });
            EXPECT_EQ (endingOf ([&] { runAfterLaterHandler (kind, event, true); }), without);
        }
    }
}

namespace
{
// An earlier handler that mends the foreign fault and, as handlers may, leaves errno changed.
void clobberingHandler (int, siginfo_t*, void*)
{
    countAndMend();
    errno = EINTR;
}
} // namespace

// The code a fault interrupts finds errno as it left it, also when the fault went on to the
// handler installed before ours.
TEST (ShmFaultGuard, ErrnoIsKeptAcrossAChainedFault)
{
    const auto ending = endingOf (
        []
        {
            installWithInfo (&clobberingHandler);

            const TestRegion ours ("ours");
            VodedeShmReader reader;
            const TestRegion foreign ("foreign");
            foreignBytes = foreign.bytes();
            foreignBase = ::mmap (nullptr, foreignBytes, PROT_READ, MAP_SHARED, foreign.descriptor(), 0);
            foreign.unlink();
            if (! ours.openIn (reader) || foreignBase == MAP_FAILED || ! foreign.resize (0))
                std::_Exit (2);

            // Through a volatile pointer, so that the compiler takes errno from memory after the read.
            volatile int* const error = &errno;
            *error = ENOTRECOVERABLE;
            const auto sum = readAll (foreignBase, foreignBytes);
            std::_Exit (*error == ENOTRECOVERABLE && sum == 0 && handlerCalls == 1 ? 0 : 3);
        });
    EXPECT_EQ (ending, "exit 0");
}

// A process whose handlers keep pushing ours aside is followed for a while, then its regions are
// refused rather than read unguarded; one handler put back again and again costs nothing.
TEST (ShmFaultGuard, HandlersThatKeepPushingOursAsideEndInRefusedRegions)
{
    const auto ending = endingOf (
        []
        {
            const auto opensAfter = [] (void (*handler) (int, siginfo_t*, void*))
            {
                installWithInfo (handler);
                const TestRegion region ("pushed");
                VodedeShmReader reader;
                return region.openIn (reader);
            };
            for (int i = 0; i < 100; ++i)
                if (! opensAfter (&infoHandler))
                    std::_Exit (2);
            // Two handlers by turns, each new against the one before: ours is put back in front
            // 31 times, and the 32nd push aside ends in refusal.
            for (int pushes = 1; pushes <= 32; ++pushes)
                if (opensAfter (pushes % 2 == 1 ? &clobberingHandler : &infoHandler) != (pushes < 32))
                    std::_Exit (pushes);
            std::_Exit (0);
        });
    EXPECT_EQ (ending, "exit 0");
}

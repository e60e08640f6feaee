// Cost of one tick of the processor's timer in local mode while its region stays open, with the
// rig's advertisement as small as a rig writes it and with 25,000 keys under "streams" (about
// 250 KB, within the size limit); and the cost of a tick that finds the file rewritten (the
// rewrite included).
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "unit/audio/AudioTestSupport.h"

namespace
{
void ensureJuce() { static juce::ScopedJuceInitialiser_GUI juce; }

enum class Advert
{
    AsTheRigWritesIt,
    ManyStreamKeys,
    ManyStreamKeysChangedEachTick
};

void TimerTick_Local (benchmark::State& state, Advert advert)
{
    ensureJuce();
    vodedetest::LocalSourceFixture f (48000);
    if (! f.open (8192))
    {
        state.SkipWithError ("local source did not open");
        return;
    }

    const auto file = f.rig.advertFile();
    std::string texts[2];
    if (advert != Advert::AsTheRigWritesIt)
    {
        // The second names stream 2 differently, in as many bytes.
        texts[0] = vodedetest::manyStreamKeysAdvert (f.rig.regions()[0]->name(), ::getpid(), 8192);
        texts[1] = texts[0];
        texts[1].replace (texts[1].find ("-2\""), 2, "-3");
        file.replaceWithData (texts[0].data(), texts[0].size());
    }
    // Written a while ago, as a rig's file is between its changes.
    auto modified = std::time (nullptr) - 1000000;
    vodedetest::setModifiedTime (file, modified);
    vodedetest::Access::tick (f.p);

    size_t next = 1;
    for (auto _ : state)
    {
        if (advert == Advert::ManyStreamKeysChangedEachTick)
        {
            // Rewritten in place, as a rig may.
            const auto& text = texts[next ^= 1];
            const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_TRUNC);
            if (fd < 0 || ::write (fd, text.data(), text.size()) != static_cast<ssize_t> (text.size()))
                state.SkipWithError ("cannot rewrite the advertisement");
            ::close (fd);
            vodedetest::setModifiedTime (file, ++modified);
        }
        vodedetest::Access::tick (f.p);
    }

    if (! vodedetest::Access::ready (f.p))
        state.SkipWithError ("the tick closed the local source");
}
BENCHMARK_CAPTURE (TimerTick_Local, advert_as_the_rig_writes_it, Advert::AsTheRigWritesIt)
    ->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (TimerTick_Local, advert_25000_stream_keys, Advert::ManyStreamKeys)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (TimerTick_Local, advert_25000_stream_keys_changed_each_tick, Advert::ManyStreamKeysChangedEachTick)
    ->Unit (benchmark::kMicrosecond);
} // namespace

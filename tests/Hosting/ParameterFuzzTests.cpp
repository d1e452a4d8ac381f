// Our built plug-ins fuzzed as a plug-in validator does: every parameter set to random values
// from several host threads at once, over and over, while the audio runs, instances are made
// and deleted, prepared and released, their states got and set and their editors made and
// deleted, the Leader's chain is replaced and a Follower mirrors it. Nothing may crash, and none
// of our invariants may break. KORVEL_PARAMETER_FUZZ_SECONDS sets the time per format (./bench.sh
// fuzz runs it longer, many times, under load).
#include "TestSupport.h"

#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

using KorvelTest::PluginHost;

namespace
{
struct Build
{
    const char* format;
    const char* leader;
    const char* follower;
};

double fuzzSeconds()
{
    const auto* text = std::getenv ("KORVEL_PARAMETER_FUZZ_SECONDS");
    const auto seconds = text != nullptr ? std::atof (text) : 0.0;
    return seconds > 0.0 ? seconds : 3.0;
}

/** The instances the fuzzing threads set parameters of. The transient one is replaced by the
    message thread between rounds, once no fuzzer uses it: the fuzzers hold no lock while they
    call a plug-in, which may wait for the message thread (a VST3 parameter's text does). */
struct Targets
{
    std::vector<PluginHost*> lasting;
    std::atomic<PluginHost*> transient { nullptr };
    std::atomic<bool> replacing { false };
    std::atomic<int> users { 0 };
};

/** A host thread of a validator: random parameters of random instances, each to a random value,
    in the ways a host sets them. */
class Fuzzer
{
public:
    Fuzzer (Targets& t, unsigned seed) : targets (t), random (seed), thread ([this] { run(); }) {}
    /** Message thread, once finished() (the fuzzer may wait for the message thread). */
    ~Fuzzer() { thread.join(); }

    /** Any thread. */
    void stop() { stopping = true; }
    bool finished() const { return done.load(); }
    long sets() const { return count.load(); }

private:
    void run()
    {
        std::uniform_real_distribution<float> value (0.0f, 1.0f);
        while (! stopping)
        {
            if (targets.replacing)
            {
                std::this_thread::yield();
                continue;
            }
            ++targets.users;
            if (targets.replacing)
            {
                --targets.users;
                continue;
            }
            auto* transient = targets.transient.load();
            const auto choices = targets.lasting.size() + (transient != nullptr ? 1 : 0);
            auto* host = random() % choices < targets.lasting.size() ? targets.lasting[random() % targets.lasting.size()] : transient;
            const auto& parameters = host->plugin().getParameters();
            if (parameters.isEmpty())
            {
                --targets.users;
                continue;
            }
            auto* parameter = parameters[(int) (random() % (unsigned) parameters.size())];
            const auto v = value (random);
            // A VST3 parameter's text waits for the message thread: asked now and then, not so
            // often that three threads keep that thread from its own work.
            const auto way = random() % 64;
            if (way == 0)
                (void) parameter->getText (parameter->getValue(), 32);
            else if (way % 3 == 0)
                parameter->setValue (v);
            else if (way % 3 == 1)
                parameter->setValueNotifyingHost (v);
            else
            {
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (v);
                parameter->endChangeGesture();
            }
            --targets.users;
            ++count;
        }
        done = true;
    }

    Targets& targets;
    std::minstd_rand random;
    std::atomic<bool> stopping { false }, done { false };
    std::atomic<long> count { 0 };
    std::thread thread; // last: it starts once the rest is made
};

/** Message thread. Dispatches messages until no fuzzer uses the transient instance. */
void replaceTransient (Targets& targets, PluginHost* host)
{
    targets.replacing = true;
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return targets.users.load() == 0; }, 60000));
    targets.transient = host;
    targets.replacing = false;
}

class ParameterFuzz : public ::testing::TestWithParam<Build>
{
};
} // namespace

TEST_P (ParameterFuzz, parametersFromHostThreadsWhileInstancesComeAndGoTheChainChangesAndAFollowerMirrors)
{
    // The chain a validator's run found the crash with: real plug-ins of their own threads.
    const auto described = KorvelTest::describeInstalledVst2 ({ "/usr/lib/lxvst/DragonflyRoomReverb-vst.so",
                                                                "/usr/lib/vst/lsp-plugins/compressor-stereo.so" });
    if (described.size() < 2)
        GTEST_SKIP() << "the Debian plug-ins are not installed";
    const auto bothPlugins = KorvelTest::leaderStateHosting (described);
    ASSERT_FALSE (bothPlugins.isEmpty());
    const auto onePlugin = KorvelTest::leaderStateHosting ({ described[0] }); // the data folder from here on
    ASSERT_FALSE (onePlugin.isEmpty());

    KorvelTest::DebugOutputCapture output;
    juce::String error;
    auto leader = PluginHost::load (juce::File (GetParam().leader), error, 48000.0, 256);
    ASSERT_NE (leader, nullptr) << error;
    leader->setState (KorvelTest::withPluginState (leader->getState(), onePlugin));
    auto follower = KorvelTest::loadFollowerOfTheOnlyLeader (error, juce::File (GetParam().follower));
    ASSERT_NE (follower, nullptr) << error;
    leader->startAudio();
    follower->startAudio();

    Targets targets;
    targets.lasting = { leader.get(), follower.get() };
    long rounds = 0, sets = 0;
    {
        std::vector<std::unique_ptr<Fuzzer>> fuzzers;
        for (unsigned i = 0; i < 3; ++i)
            fuzzers.push_back (std::make_unique<Fuzzer> (targets, 1234u + i));

        const auto endAt = juce::Time::getMillisecondCounterHiRes() + fuzzSeconds() * 1000.0;
        while (juce::Time::getMillisecondCounterHiRes() < endAt)
        {
            // A new instance, as a validator makes one for each of its tests.
            const bool leaderKind = rounds % 2 == 0;
            auto made = PluginHost::load (juce::File (leaderKind ? GetParam().leader : GetParam().follower), error,
                                          rounds % 3 == 0 ? 44100.0 : 48000.0, rounds % 3 == 0 ? 512 : 256);
            ASSERT_NE (made, nullptr) << error;
            made->startAudio();
            replaceTransient (targets, made.get());

            // The Leader's chain replaced: the Follower mirrors it.
            leader->setState (KorvelTest::withPluginState (leader->getState(), rounds % 2 == 0 ? bothPlugins : onePlugin));
            const auto saved = leader->getStateFromOtherThread();
            if (leaderKind)
                made->setStateFromOtherThread (saved);
            (void) made->getStateFromOtherThread();
            PluginHost::pumpMessages (20);

            // Its editor made (VST3: the plug-in's own with it, kept off the screen) and deleted,
            // then released and prepared again.
            std::unique_ptr<juce::AudioProcessorEditor> editor (made->plugin().createEditorIfNeeded());
            PluginHost::pumpMessages (20);
            editor.reset();
            made->prepare (48000.0, 256);
            made->startAudio();
            PluginHost::pumpMessages (20);

            replaceTransient (targets, nullptr);
            made.reset();
            ++rounds;
        }
        for (const auto& fuzzer : fuzzers)
            fuzzer->stop();
        ASSERT_TRUE (PluginHost::waitUntil (
            [&] { return std::all_of (fuzzers.begin(), fuzzers.end(), [] (const auto& f) { return f->finished(); }); }, 60000));
        for (const auto& fuzzer : fuzzers)
            sets += fuzzer->sets();
    }

    // Both still play, and nothing of ours broke.
    const auto leaderBlocks = leader->blocksProcessed(), followerBlocks = follower->blocksProcessed();
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return leader->blocksProcessed() > leaderBlocks && follower->blocksProcessed() > followerBlocks; },
                                        60000));
    follower.reset();
    leader.reset();
    EXPECT_TRUE (output.invariantReports().isEmpty()) << output.invariantReports().joinIntoString ("\n");
    EXPECT_GT (rounds, 0);
    EXPECT_GT (sets, 0);
    std::printf ("parameter fuzz (%s): %ld rounds of a new instance, %ld parameter sets from 3 threads\n", GetParam().format, rounds, sets);
}

INSTANTIATE_TEST_SUITE_P (Builds, ParameterFuzz,
                          ::testing::Values (Build { "VST3", KorvelTest::Built::leaderVst3, KorvelTest::Built::followerVst3 },
                                             Build { "VST2", KorvelTest::Built::leaderVst2, KorvelTest::Built::followerVst2 }),
                          [] (const auto& info) { return juce::String (info.param.format).toStdString(); });

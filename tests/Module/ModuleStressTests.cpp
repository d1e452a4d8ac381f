// The audio thread keeps real time while the message thread reshapes the module list and a host
// automates macros and levels from a thread of its own.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Module/Limits.h"
#include "Module/ModuleManager.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

namespace
{
// The latency fixture calls duringCreation() from its constructor while the hook is set: the
// message thread then stays inside a plug-in's creation until the audio thread has got through
// blocks of its own, which it cannot if loading holds anything the audio thread waits on.
constexpr int blocksDuringCreation = 3;
std::atomic<int> blocksDone { 0 };
std::atomic<int> creationsAudioRanThrough { 0 }, creationsAudioStoodStill { 0 };

void duringCreation()
{
    if (creationsAudioStoodStill.load() > 0)
        return; // one is enough to fail; the rest of the run need not wait for its hang guard

    const auto from = blocksDone.load();
    // A hang guard, not a timing goal: blocks come every 5.3 ms when the audio thread runs.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (blocksDone.load() < from + blocksDuringCreation)
    {
        if (std::chrono::steady_clock::now() > giveUpAt)
        {
            ++creationsAudioStoodStill;
            return;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    ++creationsAudioRanThrough;
}

struct ScopedCreationHook
{
    ScopedCreationHook()
    {
        const auto address = juce::String::toHexString ((juce::int64) reinterpret_cast<std::uintptr_t> (&duringCreation));
        ::setenv ("KORVEL_FIXTURE_CREATION_HOOK", address.toRawUTF8(), 1);
    }
    ~ScopedCreationHook() { ::unsetenv ("KORVEL_FIXTURE_CREATION_HOOK"); }
};
} // namespace

TEST (ModuleStress, audioKeepsRunningWhileTheListChangesAndTheHostAutomates)
{
    KorvelTest::freshDataFolder();
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile (found, KorvelTest::Built::fixtureGainVst3);
    juce::VST3PluginFormat().findAllTypesForFile (found, KorvelTest::Built::fixtureLatencyVst3);
    ASSERT_EQ (found.size(), 2);
    Sondrak::saveCachedPlugins ({ *found[0], *found[1] });
    const int gain = found[0]->uniqueId, latency = found[1]->uniqueId;

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& modules = leader.getModuleManager();
    auto& parameters = leader.getParameterManager();

    std::atomic<bool> stop { false };
    blocksDone = 0;
    creationsAudioRanThrough = 0;
    creationsAudioStoodStill = 0;
    std::atomic<double> longestMs { 0.0 };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        juce::Random random (9);
        auto next = std::chrono::steady_clock::now();
        while (! stop)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (c, i, random.nextFloat() - 0.5f);
            const auto start = std::chrono::steady_clock::now();
            leader.processBlock (buffer, midi);
            const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            if (ms > longestMs)
                longestMs = ms;
            ++blocksDone;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, i)));
            next += std::chrono::microseconds (5333);
            std::this_thread::sleep_until (next);
        }
    });

    std::thread automation ([&] {
        for (int i = 0; ! stop; ++i)
        {
            const auto v = (float) (i % 100) / 100.0f;
            parameters.setValue ("Param1", v);
            parameters.setValue ("Param2", 1.0f - v);
            parameters.setValue ("A_in", -24.0f * v);
            parameters.setValue ("individual_bypass", (i % 50) == 0 ? 1.0f : 0.0f);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    juce::Random random (3);
    std::optional<ScopedCreationHook> hook (std::in_place);
    // At least 3 s and 100 operations: loading is slow in sanitizer builds on a loaded machine.
    const auto began = juce::Time::getMillisecondCounter();
    int operations = 0;
    while (juce::Time::getMillisecondCounter() - began < 3000 || (operations <= 100 && juce::Time::getMillisecondCounter() - began < 60000))
    {
        const auto count = modules.getNumModules();
        switch (random.nextInt (6))
        {
            case 0: case 1: modules.addModule (count, random.nextBool() ? gain : latency); break;
            case 2: if (count > 1) modules.moveModule (random.nextInt (count), random.nextInt (count)); break;
            case 3: if (count > 0) modules.replaceModuleByUid (random.nextInt (count), gain); break;
            case 4: if (count > 0) modules.removeModule (random.nextInt (count)); break;
            case 5:
                if (count > 0)
                    modules.setMacroMapping (random.nextInt (25), random.nextInt (2),
                                             (int) modules.getPrefixLetter (random.nextInt (count)), 0, true);
                break;
        }
        ++operations;
        KorvelTest::PluginHost::pumpMessages (1);
    }

    hook.reset();
    stop = true;
    automation.join();
    audio.join();

    EXPECT_GT (operations, 100);
    // The audio thread kept going through every creation of a latency fixture: loading never
    // holds the lock the audio thread takes. How long its blocks took is a figure, not a check.
    EXPECT_GT (creationsAudioRanThrough.load(), 0);
    EXPECT_EQ (creationsAudioStoodStill.load(), 0);
    std::cout << blocksDone.load() << " blocks, " << creationsAudioRanThrough.load()
              << " creations run through, longest block " << longestMs.load() << " ms\n";
    EXPECT_LE (modules.getNumModules(), Limits::numSlots);
}

// The chain the audio thread runs while the message thread reshapes it and a host prepares from
// a thread of its own: nothing hangs, every module runs at the host's rate, no block goes out
// unprocessed.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Module/ModuleManager.h"
#include "Net/NetTestSupport.h"
#include "Scan/Sondrak.h"
#include "Parameter/ParameterTexts.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A module tree of `count` records of one plug-in, in slots 0, 1...
juce::XmlElement moduleTreeOf (int uid, int count)
{
    juce::XmlElement tree ("ModuleParamState");
    for (int index = 0; index < count; ++index)
    {
        auto* record = tree.createNewChildElement ("module");
        record->setAttribute ("module_index", index);
        record->setAttribute ("param_prefix", juce::String::charToString ((juce::juce_wchar) ('A' + index)));
        record->setAttribute ("module_uid", uid);
    }
    return tree;
}

juce::MemoryBlock stateWith (const juce::String& root, int uid, int count)
{
    juce::XmlElement s (root);
    s.createNewChildElement ("P")->addChildElement (new juce::XmlElement (moduleTreeOf (uid, count)));
    return BinaryXml::encode (s);
}

/*  Fails the run with every thread's stack when a round does not end: a hang guard, not a time
    goal (a round takes well under a second; one guard a round).
*/
class Watchdog
{
public:
    explicit Watchdog (int seconds)
        : thread ([this, seconds] {
              if (! done.wait (seconds * 1000))
              {
                  const auto command = "gdb -p " + juce::String (getpid()) + " -batch -ex 'thread apply all bt' 1>&2";
                  std::fprintf (stderr, "Hang: a restore and a prepare on two threads did not both return\n");
                  std::system (command.toRawUTF8());
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        done.signal();
        thread.join();
    }

private:
    juce::WaitableEvent done;
    std::thread thread;
};

constexpr int watchdogSeconds = 120;

// Under ThreadSanitizer every round is many times slower; it looks for races, not for the count.
#if defined(__SANITIZE_THREAD__)
constexpr int builtPluginRounds = 25;
#else
constexpr int builtPluginRounds = 100;
#endif

/** The host's engine thread releases and prepares the plug-in offsetMs after it starts, while
    restore runs here; the host's loop keeps running until the prepare has returned (a hosted
    VST3's prepare takes the message manager's lock, as in a DAW). */
void prepareWhile (juce::AudioProcessor& plugin, int offsetMs, double rate, int blockSize, const std::function<void()>& restore)
{
    std::atomic<bool> prepared { false };
    std::thread engine ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (offsetMs));
        plugin.releaseResources();
        plugin.prepareToPlay (rate, blockSize);
        prepared = true;
    });
    restore();
    KorvelTest::PluginHost::waitUntil ([&] { return prepared.load(); }, watchdogSeconds * 1000);
    engine.join();
}
} // namespace

// A host restores a project on its own thread while its engine prepares from another, at every
// offset: the Leader never hangs, and every module ends up prepared for the last rate.
TEST (ChainRealTime, aRestoreAndAPrepareOnTwoThreadsNeverHangAndTheModulesTakeTheLastRate)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();
    ASSERT_TRUE (gain.uniqueId != 0);

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    const auto state = stateWith ("S", gain.uniqueId, 10);
    juce::Random random (17);
    for (int round = 0; round < 30; ++round)
    {
        const Watchdog watchdog (watchdogSeconds);
        const auto rate = (round % 2) == 0 ? 44100.0 : 96000.0;
        const auto offsetMs = random.nextInt (100);
        prepareWhile (leader, offsetMs, rate, 128, [&] { leader.setStateInformation (state.getData(), (int) state.getSize()); });
        KorvelTest::PluginHost::pumpMessages (1);

        auto& modules = leader.getModuleManager();
        ASSERT_EQ (modules.getNumModules(), 10) << "round " << round;
        for (int i = 0; i < 10; ++i)
        {
            ASSERT_NE (modules.getInstance (i), nullptr);
            EXPECT_EQ (modules.getInstance (i)->getSampleRate(), rate) << "round " << round << ", slot " << i;
            EXPECT_EQ (modules.getInstance (i)->getBlockSize(), 128) << "round " << round << ", slot " << i;
        }
    }
}

namespace
{
struct BuiltPlugin
{
    const char* name;
    juce::File (*file)();
    const char* root;
};

juce::File followerVst3() { return juce::File (KorvelTest::Built::followerVst3); }
juce::File followerVst2() { return juce::File (KorvelTest::Built::followerVst2); }

class RestoreWhilePreparing : public ::testing::TestWithParam<BuiltPlugin>
{
};
} // namespace

// The same through the built plug-ins as a DAW holds them: the project's restore on the host's
// thread, the engine's prepare 0..100 ms later on another, 100 rounds.
TEST_P (RestoreWhilePreparing, theBuiltPluginNeverHangs)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();

    juce::String error;
    auto host = KorvelTest::PluginHost::load (GetParam().file(), error);
    ASSERT_NE (host, nullptr) << error;
    const auto hostState = KorvelTest::withPluginState (host->getState(), stateWith (GetParam().root, gain.uniqueId, 10));
    ASSERT_FALSE (hostState.isEmpty());

    juce::Random random (5);
    auto& plugin = host->plugin();
    for (int round = 0; round < builtPluginRounds; ++round)
    {
        const Watchdog watchdog (watchdogSeconds);
        const auto offsetMs = random.nextInt (101);
        const auto rate = (round % 2) == 0 ? 44100.0 : 48000.0;
        prepareWhile (plugin, offsetMs, rate, 256, [&] { host->setStateFromOtherThread (hostState); });
        // The restored chain is what the plug-in saves once it has loaded it.
        ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] {
            auto saved = BinaryXml::decode (KorvelTest::pluginStateIn (host->getState()));
            auto* p = saved != nullptr ? saved->getChildByName ("P") : nullptr;
            auto* tree = p != nullptr ? p->getChildByName ("ModuleParamState") : nullptr;
            if (tree == nullptr || tree->getNumChildElements() != 10)
                return false;
            for (auto* module : tree->getChildIterator())
                if (! module->hasAttribute ("base64:proc_state"))
                    return false;
            return true;
        }, 60000)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P (Builds, RestoreWhilePreparing,
                          ::testing::Values (BuiltPlugin { "LeaderVST3", KorvelTest::leaderVst3, "S" },
                                             BuiltPlugin { "LeaderVST2", KorvelTest::leaderVst2, "S" },
                                             BuiltPlugin { "FollowerVST3", followerVst3, "A" },
                                             BuiltPlugin { "FollowerVST2", followerVst2, "A" }),
                          [] (const auto& info) { return std::string (info.param.name); });

// While macro mappings change a thousand times and modules come, move and go, every block the
// audio thread gives back is the chain's: the fixed first module's -12 dB on every sample, never
// the host's raw input, never a gap.
TEST (ChainRealTime, noBlockGoesOutUnprocessedWhileTheListAndTheMappingsChange)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& modules = leader.getModuleManager();
    auto& parameters = leader.getParameterManager();
    ASSERT_TRUE (modules.addModule (0, gain.uniqueId));
    parameters.setValue ("A_in", -12.0f);
    const auto expectedGain = ParameterTexts::dbToGain (parameters.getValue ("A_in"));
    // The input gain's smoother lands on its target before the count starts.
    {
        juce::AudioBuffer<float> settle (2, 256);
        juce::MidiBuffer midi;
        for (int i = 0; i < 200; ++i)
            leader.processBlock (settle, midi);
    }

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, raw { 0 }, wrong { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> input (2, 256), buffer (2, 256);
        juce::MidiBuffer midi;
        juce::Random random (3);
        while (! stop)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    input.setSample (c, i, random.nextFloat() - 0.5f);
            buffer.makeCopyOf (input, true);
            leader.processBlock (buffer, midi);
            bool isRaw = true, isChain = true;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                {
                    isRaw = isRaw && buffer.getSample (c, i) == input.getSample (c, i);
                    isChain = isChain && buffer.getSample (c, i) == input.getSample (c, i) * expectedGain;
                }
            raw += isRaw ? 1 : 0;
            wrong += isChain ? 0 : 1;
            ++blocks;
        }
    });

    juce::Random random (11);
    for (int change = 0; change < 1000; ++change)
    {
        const auto count = modules.getNumModules();
        modules.setMacroMapping (random.nextInt (25), random.nextInt (10), 'A' + random.nextInt (count), 0, true);
        if (change % 10 == 0)
        {
            // Every module but "A" may come, move or go; "A" only moves.
            const auto other = [&] { for (;;) { const auto i = random.nextInt (count); if (modules.getPrefixLetter (i) != 'A') return i; } };
            switch (random.nextInt (3))
            {
                case 0: if (count < 10) modules.addModule (count, gain.uniqueId); break;
                case 1: if (count > 1) modules.moveModule (random.nextInt (count), random.nextInt (count)); break;
                case 2: if (count > 1) modules.removeModule (other()); break;
            }
        }
        KorvelTest::PluginHost::pumpMessages (0);
    }
    // The audio thread has run blocks against every kind of change before it stops.
    KorvelTest::PluginHost::waitUntil ([&] { return blocks.load() > 100; }, 60000);
    stop = true;
    audio.join();

    EXPECT_GT (blocks.load(), 100);
    EXPECT_EQ (raw.load(), 0);
    EXPECT_EQ (wrong.load(), 0);
}

namespace
{
/** A fresh data folder whose cache holds lsp's stereo compressor: its unique identifier, or 0
    when the package is not installed. */
int cacheLspCompressor()
{
    KorvelTest::freshDataFolder();
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VSTPluginFormat().findAllTypesForFile (found, "/usr/lib/vst/lsp-plugins/compressor-stereo.so");
    if (found.isEmpty())
        return 0;
    Sondrak::saveCachedPlugins ({ *found[0] });
    return found[0]->uniqueId;
}
} // namespace

// Ten real plug-ins, three macros moved by the host every block (and so a parameter of every
// module, and a message to each Follower), three Followers connected: over ten seconds of audio
// the audio thread allocates nothing. (The fixture VST3s are no witnesses here: the VST3 SDK's
// own parameter objects allocate inside the plug-in when a parameter is set.)
TEST (ChainRealTime, theAudioThreadAllocatesNothingWithTenModulesMovingMacrosAndThreeFollowers)
{
    const auto uid = cacheLspCompressor();
    if (uid == 0)
        GTEST_SKIP() << "lsp-plugins-vst is not installed";

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& modules = leader.getModuleManager();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE (modules.addModule (i, uid));
    // One of the compressor's controls ("at"): it moves the sound, not the plug-in's set-up.
    const auto threshold = modules.getParameterNames (0).indexOf ("at");
    ASSERT_GE (threshold, 0) << modules.getParameterNames (0).joinIntoString (", ");
    for (int row = 0; row < 10; ++row)
        modules.setMacroMapping (row, row % 3, 'A' + row, threshold, true);
    std::vector<float> before;
    for (int i = 0; i < 10; ++i)
        before.push_back (modules.getInstance (i)->getParameters()[threshold]->getValue());

    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader.getServer().isRegistered(); }, 10000));
    std::vector<pid_t> followers;
    for (int i = 0; i < 3; ++i)
        followers.push_back (KorvelTest::forkReader (leader.getServer().getPort()));
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader.getServer().getNumConnections() == 3; }, 10000));

    auto& parameters = leader.getParameterManager();
    const juce::String macros[] { "Param1", "Param2", "Param3" };
    std::atomic<bool> done { false };
    std::atomic<long> allocations { -1 };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        const auto run = [&] (int block)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (c, i, 0.25f * std::sin ((float) (block * 256 + i) * 0.01f));
            for (int m = 0; m < 3; ++m)
                parameters.setValue (macros[m], (float) ((block + 7 * m) % 100) / 100.0f);
            leader.processBlock (buffer, midi);
        };
        // Room made on first use (the meters, the queues' first pass) is not steady state.
        for (int block = 0; block < 50; ++block)
            run (block);

        const KorvelTest::ScopedAllocationCount count;
        const auto period = std::chrono::microseconds (5333);
        const auto start = std::chrono::steady_clock::now();
        for (int block = 50; std::chrono::steady_clock::now() - start < std::chrono::seconds (10); ++block)
        {
            run (block);
            ++blocks;
            std::this_thread::sleep_until (start + period * (block - 49));
        }
        allocations = count.count();
        done = true;
    });
    // The message thread goes on meanwhile: the server's and the plug-ins' own work.
    KorvelTest::PluginHost::waitUntil ([&] { return done.load(); }, 120000);
    audio.join();
    EXPECT_GT (blocks.load(), 0);
    EXPECT_EQ (allocations.load(), 0);
    // The macros did reach every module, and every Follower was still served.
    for (int i = 0; i < 10; ++i)
        EXPECT_NE (modules.getInstance (i)->getParameters()[threshold]->getValue(), before[(size_t) i]) << "slot " << i;
    EXPECT_EQ (leader.getServer().getNumConnections(), 3);
    for (auto pid : followers)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
}

namespace
{
/** The write system calls this thread has made so far (the kernel's count of them), -1 when it
    cannot be read. Read without allocating. */
long writeCallsOfThisThread()
{
    const int fd = ::open ("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512] = {};
    const auto got = ::read (fd, text, sizeof (text) - 1);
    ::close (fd);
    const char* at = got > 0 ? std::strstr (text, "syscw: ") : nullptr;
    return at != nullptr ? std::strtol (at + 7, nullptr, 10) : -1;
}
} // namespace

// The host automates all ten macros every block; rows of every kind hang on them: live rows, rows
// whose plug-in box is "-", rows of a letter no module holds. The audio thread moves what the
// live rows name and neither builds nor writes a single report.
TEST (ChainRealTime, hostAutomationOfEveryMacroBuildsAndWritesNoReportOnTheAudioThread)
{
    const auto uid = cacheLspCompressor();
    if (uid == 0)
        GTEST_SKIP() << "lsp-plugins-vst is not installed";
    ASSERT_GE (writeCallsOfThisThread(), 0) << "the kernel does not count this thread's writes";

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& modules = leader.getModuleManager();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (modules.addModule (i, uid));
    const auto threshold = modules.getParameterNames (0).indexOf ("at");
    ASSERT_GE (threshold, 0);

    constexpr int noModule = 1; // what the plug-in box's "-" gives
    for (int macro = 0; macro < 10; ++macro)
    {
        modules.setMacroMapping (macro, macro, 'A' + macro % 3, threshold, true);
        modules.setMacroMapping (10 + macro, macro, noModule, threshold, true);
    }
    for (int row = 20; row < 25; ++row)
        modules.setMacroMapping (row, row - 20, 'H', 0, true); // no module holds "H"
    KorvelTest::PluginHost::pumpMessages (10);
    for (const auto& row : modules.getMacroMappings())
        ASSERT_NE (row.globalParameter, -1) << "every row is set";
    std::vector<float> before;
    for (int i = 0; i < 3; ++i)
        before.push_back (modules.getInstance (i)->getParameters()[threshold]->getValue());

    auto& parameters = leader.getParameterManager();
    juce::String macros[10];
    for (int m = 0; m < 10; ++m)
        macros[m] = "Param" + juce::String (m + 1);
    const auto rejectedBefore = Rejected::reportCount(), failedBefore = Invariant::reportCount();

    KorvelTest::DebugOutputCapture output;
    std::atomic<long> allocations { -1 }, writes { -1 };
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        const auto run = [&] (int block)
        {
            buffer.clear();
            for (int m = 0; m < 10; ++m)
                parameters.setValue (macros[m], (float) ((block + 7 * m) % 100) / 100.0f);
            leader.processBlock (buffer, midi);
        };
        for (int block = 0; block < 50; ++block)
            run (block);

        const auto writesBefore = writeCallsOfThisThread();
        {
            const KorvelTest::ScopedAllocationCount count;
            for (int block = 50; block < 550; ++block)
                run (block);
            allocations = count.count();
        }
        writes = writeCallsOfThisThread() - writesBefore;
        done = true;
    });
    KorvelTest::PluginHost::waitUntil ([&] { return done.load(); }, 120000);
    audio.join();

    EXPECT_EQ (allocations.load(), 0);
    EXPECT_EQ (writes.load(), 0);
    EXPECT_EQ (Rejected::reportCount(), rejectedBefore);
    EXPECT_EQ (Invariant::reportCount(), failedBefore);
    EXPECT_FALSE (output.text().contains ("macro row")) << output.text();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE (modules.getInstance (i)->getParameters()[threshold]->getValue(), before[(size_t) i]) << "slot " << i;
}

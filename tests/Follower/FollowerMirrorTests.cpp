// A Leader hosting real Debian plug-ins in another process, and the built Follower in this one,
// linked over the registry and a TCP connection as two tracks of two hosts would be. The Leader
// process takes its orders from numbered command files in the shared data folder.
#include "TestSupport.h"

#include "PluginProcessor.h" // the Leader's
#include "Follower/Source/PluginProcessor.h"
#include "host/PluginHost.h"
#include "Net/Broadcast.h"
#include "Platform/BinaryXml.h"
#include "GUI/Theme.h"
#include "Platform/DataFolder.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <iostream>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <csignal>
#include <map>
#include <set>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

using KorvelTest::PluginHost;

namespace
{
constexpr int blockSize = 256;
constexpr double sampleRate = 48000.0;

// Each Leader process has a tag of its own, so that several can take orders from one folder.
juce::File commandFile (const juce::String& tag, int n) { return DataFolder::get().getChildFile ("leader-" + tag + "-cmd-" + juce::String (n)); }
juce::File ackFile (const juce::String& tag, int n) { return DataFolder::get().getChildFile ("leader-" + tag + "-ack-" + juce::String (n)); }

bool writeAudio (const juce::AudioBuffer<float>& buffer, const juce::File& file)
{
    juce::MemoryBlock data;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        data.append (buffer.getReadPointer (c), sizeof (float) * (size_t) buffer.getNumSamples());
    return file.replaceWithData (data.getData(), data.getSize());
}

juce::AudioBuffer<float> readAudio (const juce::File& file, int channels)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    const auto samples = (int) (data.getSize() / sizeof (float) / (size_t) channels);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        std::memcpy (buffer.getWritePointer (c), static_cast<const float*> (data.getData()) + (size_t) c * (size_t) samples,
                     sizeof (float) * (size_t) samples);
    return buffer;
}

juce::AudioBuffer<float> noise (int samples, int seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (2, samples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (random.nextFloat() * 2.0f - 1.0f) * 0.5f);
    return buffer;
}

/** The slot's hosted parameters' values, one text for the whole slot. */
juce::String valuesOf (ModuleManager& modules, int slot)
{
    auto* instance = modules.getInstance (slot);
    if (instance == nullptr)
        return "empty";
    juce::StringArray values;
    for (auto* parameter : instance->getParameters())
        values.add (juce::String (parameter->getValue(), 9));
    return values.joinIntoString (" ");
}

/** A Leader whose first two slots' plug-ins move every parameter every 2 ms from a thread of
    their own (an LFO, a randomiser inside a plug-in), and whose slots are reloaded in turn every
    2 s on the message thread. */
struct Flood : juce::Timer
{
    explicit Flood (ModuleManager& m) : modules (m)
    {
        mover = std::thread ([this]
        {
            juce::Random random (37);
            while (moving.load())
            {
                {
                    const std::lock_guard<std::mutex> held (round);
                    for (int slot = 0; slot < 2; ++slot)
                        if (auto* instance = modules.getInstance (slot))
                            for (auto* parameter : instance->getParameters())
                                parameter->setValueNotifyingHost (random.nextFloat());
                }
                ++rounds;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
        startTimer (2000);
    }

    ~Flood() override
    {
        stopTimer();
        moving = false;
        mover.join();
    }

    void timerCallback() override
    {
        // Never while a round moves the plug-in being replaced.
        const std::lock_guard<std::mutex> held (round);
        const auto record = modules.getModuleRecord (reloads % 2);
        if (record.isValid() && modules.replaceModuleByUid (reloads % 2, (int) record["module_uid"]))
            ++reloads;
    }

    ModuleManager& modules;
    std::mutex round;
    std::atomic<bool> moving { true };
    std::atomic<int> rounds { 0 };
    int reloads = 0;
    std::thread mover;
};

/** Runs one command in the Leader process; its answer, or an error text. */
// The Leader process's flood, while one runs.
std::unique_ptr<Flood> flood;

juce::String executeInLeader (Leader::KorvelAudioProcessor& leader, const juce::StringArray& words)
{
    auto& modules = leader.getModuleManager();
    const auto& verb = words[0];
    const auto number = [&] (int i) { return words[i].getIntValue(); };

    if (verb == "insert")
        return modules.addModule (number (1), number (2)) ? "ok" : "refused";
    if (verb == "replace")
        return modules.replaceModuleByUid (number (1), number (2)) ? "ok" : "refused";
    if (verb == "move")
        return modules.moveModule (number (1), number (2)) ? "ok" : "refused";
    if (verb == "remove")
        return modules.removeModule (number (1)) ? "ok" : "refused";
    if (verb == "name")
    {
        modules.setName (words.joinIntoString (" ", 1));
        return "ok";
    }
    if (verb == "hostparam")
    {
        leader.getParameterManager().setValue (words[1], words[2].getFloatValue());
        return "ok";
    }
    if (verb == "pluginparam")
    {
        auto* instance = modules.getInstance (number (1));
        if (instance == nullptr || ! juce::isPositiveAndBelow (number (2), instance->getParameters().size()))
            return "no such parameter";
        instance->getParameters()[number (2)]->setValueNotifyingHost (words[3].getFloatValue());
        return "ok";
    }
    if (verb == "macro")
    {
        modules.setMacroMapping (number (1), number (2), number (3), number (4), number (5) != 0);
        return "ok";
    }
    if (verb == "unlink")
    {
        modules.postToListeners ([] (ModuleManager::Listener& l) { l.unlinkFollowersRequested(); });
        return "ok";
    }
    if (verb == "process")
    {
        auto buffer = readAudio (juce::File (words[1]), 2);
        juce::MidiBuffer midi;
        for (int start = 0; start + blockSize <= buffer.getNumSamples(); start += blockSize)
        {
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, start, blockSize);
            leader.processBlock (block, midi);
        }
        return writeAudio (buffer, juce::File (words[2])) ? "ok" : "not written";
    }
    if (verb == "flush")
    {
        // What a block would send first, without processing audio: the host parameters' changes.
        leader.getParameterManager().dispatchPendingChanges();
        return "ok";
    }
    if (verb == "chain")
    {
        juce::StringArray uids;
        for (int i = 0; i < modules.getNumModules(); ++i)
            uids.add (modules.getModuleRecord (i)["module_uid"].toString());
        return uids.joinIntoString (" ");
    }
    if (verb == "flood")
    {
        if (words[1] == "start")
            flood = std::make_unique<Flood> (modules);
        if (words[1] != "stop" || flood == nullptr)
            return "ok";
        const auto done = juce::String (flood->rounds.load()) + " " + juce::String (flood->reloads);
        flood.reset();
        return done;
    }
    if (verb == "values")
        return valuesOf (modules, number (1));
    if (verb == "resyncs")
        return juce::String (leader.getServer().getResyncCount());
    if (verb == "whichgroup")
        return juce::String (leader.getServer().isRegistered() ? leader.getServer().getEntry().id : -1);
    if (verb == "connections")
        return juce::String (leader.getServer().getNumConnections());
    if (verb == "state")
    {
        juce::MemoryBlock state;
        leader.getStateInformation (state);
        return juce::File (words[1]).replaceWithData (state.getData(), state.getSize()) ? "ok" : "not written";
    }
    return "unknown command";
}

/** Drives one Leader process. */
class LeaderProcess
{
public:
    explicit LeaderProcess (juce::String processTag = "a", juce::String testName = "FollowerMirrorLeader.DISABLED_hostsALeader")
        : tag (std::move (processTag)), test (std::move (testName))
    {
    }

    bool start()
    {
        ::setenv ("KORVEL_TEST_SHARED_DATA", DataFolder::get().getFullPathName().toRawUTF8(), 1);
        ::setenv ("KORVEL_TEST_LEADER_TAG", tag.toRawUTF8(), 1);
        return child.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                              "--gtest_also_run_disabled_tests", "--gtest_filter=" + test });
    }

    /** The group this Leader registered, once it has (-1 after the time-out). */
    int waitForGroup (int timeoutMs = 8000)
    {
        int group = -1;
        PluginHost::waitUntil ([&]
        {
            group = run ("whichgroup", 1000).getIntValue();
            return group > 0;
        }, timeoutMs);
        return group;
    }

    ~LeaderProcess()
    {
        if (child.isRunning())
        {
            run ("quit", 5000);
            if (! child.waitForProcessToFinish (5000))
                child.kill();
            // What the Leader reported (a dropped connection, a registry error) tells a failure's
            // cause; read once it has ended, as the reading waits for the end of its output.
            if (::testing::Test::HasFailure())
                std::cerr << "--- the " << test << " process's output:\n" << child.readAllProcessOutput() << "---\n";
        }
    }

    /** The Leader's answer to one command, pumping this process's message loop meanwhile. */
    juce::String run (const juce::String& command, int timeoutMs = 20000)
    {
        const int n = ++count;
        const auto staged = commandFile (tag, n).getSiblingFile ("tmp-cmd-" + tag);
        staged.replaceWithText (command);
        staged.moveFileTo (commandFile (tag, n));
        if (! PluginHost::waitUntil ([&] { return ackFile (tag, n).existsAsFile(); }, timeoutMs))
            return "no answer";
        PluginHost::pumpMessages (5);
        return ackFile (tag, n).loadFileAsString();
    }

    const juce::String tag, test;
    juce::ChildProcess child;
    int count = 0;
};

class FollowerMirror : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KorvelTest::freshDataFolder();
        ASSERT_TRUE (DataFolder::ensure());

        // The cache the Leader's scan would have written: both processes load from it.
        juce::VSTPluginFormat vst;
        juce::Array<juce::PluginDescription> known;
        for (const auto* path : { "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so", "/usr/lib/vst/lsp-plugins/compressor-stereo.so",
                                  "/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so",
                                  "/usr/lib/vst/lsp-plugins/para-equalizer-x32-stereo.so" })
        {
            juce::OwnedArray<juce::PluginDescription> found;
            vst.findAllTypesForFile (found, path);
            if (found.isEmpty())
                GTEST_SKIP() << path << " is not installed";
            known.add (*found[0]);
        }
        ASSERT_TRUE (Sondrak::saveCachedPlugins (known));
        reflections = known[0].uniqueId;
        compressor = known[1].uniqueId;
        equalizer = known[2].uniqueId;
        bigEqualizer = known[3].uniqueId;

        ASSERT_TRUE (leader.start());
        ASSERT_EQ (leader.run ("name Drums"), "ok");

        // The Leader enters the registry by itself shortly after it starts.
        group = leader.waitForGroup();
        ASSERT_GT (group, 0);

        follower = PluginHost::load (juce::File (KorvelTest::Built::followerVst3), loadError, sampleRate, blockSize);
        ASSERT_NE (follower, nullptr) << loadError;
    }

    /** Leader and Follower processed the same input; whether the settled second halves match.
        Without a Leader: whether the Follower passes its input through. */
    bool outputsMatchOnce (LeaderProcess* source, int seed)
    {
        // Whole blocks only: both sides then process exactly the same blocks.
        const auto input = noise (blockSize * 188, seed);
        const auto in = DataFolder::get().getChildFile ("in.raw"),
                   out = DataFolder::get().getChildFile ("out.raw");
        if (source != nullptr
            && (! writeAudio (input, in) || source->run ("process " + in.getFullPathName() + " " + out.getFullPathName()) != "ok"))
            return false;
        PluginHost::pumpMessages (20);
        const auto mirrored = follower->process (input, false);
        const auto original = source != nullptr ? readAudio (out, 2) : input;
        if (mirrored.getNumSamples() != original.getNumSamples() || mirrored.getNumChannels() < 2)
            return false;

        const int from = original.getNumSamples() / 2;
        for (int c = 0; c < 2; ++c)
            if (std::memcmp (mirrored.getReadPointer (c, from), original.getReadPointer (c, from),
                             sizeof (float) * (size_t) (original.getNumSamples() - from)) != 0)
                return false;
        lastOutput = original;
        return true;
    }
    bool outputsMatchOnce (int seed) { return outputsMatchOnce (&leader, seed); }

    /** Whether the Follower has applied everything the Leader sent so far, within timeoutMs: a
        marker goes out last and shows in the Follower's parameters once it has been applied.
        Seeing it is not enough: it may come inside a full state, whose parameters land before
        the same job loads the modules, on the plug-in's own message thread, not this one. A
        second marker follows once the first shows: the Follower applies its messages one after
        another on that thread, so the second shows only after that job has ended. The markers
        move nothing: a linked Follower's macros rest, and no row of the Leader's last macro
        limit is mapped. */
    bool caughtUp (LeaderProcess& source, int timeoutMs = 10000)
    {
        for (int i = 0; i < 2; ++i)
        {
            const auto value = 0.5f + 0.001f * (float) (++markers % 400);
            if (source.run ("hostparam Macro25_max " + juce::String (value, 3)) != "ok" || source.run ("flush") != "ok")
                return false;
            if (! PluginHost::waitUntil ([&] { return std::abs (follower->getParameter ("Macro25_max") - value) < 1.0e-5f; }, timeoutMs))
                return false;
        }
        return true;
    }

    /** Once the Follower has caught up, both settle within a few passes (a second of audio
        each). Nothing may be processed before the Follower has caught up: hosted plug-ins that
        heard different audio (a compressor's envelope) go on differing in their last bits. */
    bool outputsMatch (LeaderProcess* source, int passes = 6)
    {
        if (source != nullptr && ! caughtUp (*source))
            return false;
        for (int pass = 0; pass < passes; ++pass)
        {
            if (outputsMatchOnce (source, 100 + pass))
                return true;
            PluginHost::pumpMessages (100);
        }
        return false;
    }
    bool outputsMatch() { return outputsMatch (&leader); }

    void followGroup (int id)
    {
        follower->setState (KorvelTest::withPluginState (follower->getState(), KorvelTest::followerStateFollowing (id)));
    }

    /** The Leader's saved module tree (its state "S", child "P"). */
    std::unique_ptr<juce::XmlElement> leaderTree (const char* name)
    {
        const auto file = DataFolder::get().getChildFile ("leader-state");
        if (leader.run ("state " + file.getFullPathName()) != "ok")
            return nullptr;
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        auto root = BinaryXml::decode (data);
        auto* p = root != nullptr ? root->getChildByName ("P") : nullptr;
        auto* tree = p != nullptr ? p->getChildByName (name) : nullptr;
        return tree != nullptr ? std::make_unique<juce::XmlElement> (*tree) : nullptr;
    }

    LeaderProcess leader;
    std::unique_ptr<PluginHost> follower;
    juce::String loadError;
    int group = -1;
    int reflections = 0, compressor = 0, equalizer = 0, bigEqualizer = 0;
    int markers = 0;
    juce::AudioBuffer<float> lastOutput;
};

bool isSilent (const juce::AudioBuffer<float>& b)
{
    return b.getNumSamples() == 0 || b.getMagnitude (0, b.getNumSamples()) == 0.0f;
}
} // namespace

namespace
{
/** A child process's loop: its orders from the command files of its tag, until "quit". */
void serveCommands (const std::function<juce::String (const juce::StringArray&)>& execute)
{
    const char* shared = std::getenv ("KORVEL_TEST_SHARED_DATA");
    const char* tagText = std::getenv ("KORVEL_TEST_LEADER_TAG");
    const juce::String tag (tagText);
    juce::ignoreUnused (shared);

    for (int n = 1;; ++n)
    {
        const auto waitingSince = juce::Time::getMillisecondCounter();
        while (! commandFile (tag, n).existsAsFile())
        {
            PluginHost::pumpMessages (2);
            // The test may wait minutes for the screen (another test's window), and its own end
            // ends this process: this guard is only for a test that hangs.
            if (juce::Time::getMillisecondCounter() - waitingSince > 20 * 60 * 1000)
                FAIL() << "no command from the test for twenty minutes";
        }
        const auto words = juce::StringArray::fromTokens (commandFile (tag, n).loadFileAsString(), " ", "");
        if (words[0] == "quit")
        {
            ackFile (tag, n).replaceWithText ("ok");
            break;
        }
        if (words[0] == "stall")
        {
            // The host holds its message thread (loading a project): answered first, so that the
            // test knows from when; the next command is read once the thread is free again.
            ackFile (tag, n).replaceWithText ("ok");
            juce::Thread::sleep (words[1].getIntValue());
            continue;
        }
        const auto answer = execute (words);
        PluginHost::pumpMessages (2);
        ackFile (tag, n).replaceWithText (answer);
    }
}

/** In a child process: whether the test gave it its folder and tag; then it never outlives it. */
bool becomeChild()
{
    const char* shared = std::getenv ("KORVEL_TEST_SHARED_DATA");
    if (shared == nullptr || std::getenv ("KORVEL_TEST_LEADER_TAG") == nullptr)
        return false;
    ::setenv ("KORVEL_DATA_DIR", shared, 1);
    // Never outlive the test that drives this process, whatever becomes of it.
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    return true;
}

struct LinkLosses : Net::Client::Listener
{
    void linking (int) override {}
    void linkFailed() override { ++count; }
    void linked (int) override {}
    void unlinked (bool, bool) override { ++count; }
    int count = 0;
};
} // namespace

// The Leader process: constructed, prepared as the harness prepares the Follower, then led by
// the command files until "quit".
TEST (FollowerMirrorLeader, DISABLED_hostsALeader)
{
    if (! becomeChild())
        GTEST_SKIP();

    Leader::KorvelAudioProcessor leader;
    leader.setRateAndBufferSizeDetails (sampleRate, blockSize);
    leader.prepareToPlay (sampleRate, blockSize);
    serveCommands ([&] (const juce::StringArray& words) { return executeInLeader (leader, words); });
    flood.reset();
}

// A Follower track in a process of its own (its host can be stopped as a whole), the Follower's
// processor as its plug-in builds it; it reports what it mirrors and how often its link went.
TEST (FollowerMirrorFollower, DISABLED_hostsAFollower)
{
    if (! becomeChild())
        GTEST_SKIP();

    Follower::KorvelAudioProcessor follower;
    follower.setRateAndBufferSizeDetails (sampleRate, blockSize);
    follower.prepareToPlay (sampleRate, blockSize);
    LinkLosses losses;
    follower.getClient().addListener (&losses);
    serveCommands ([&] (const juce::StringArray& words) -> juce::String
    {
        auto& modules = follower.getModuleManager();
        if (words[0] == "follow")
        {
            const auto state = KorvelTest::followerStateFollowing (words[1].getIntValue());
            follower.setStateInformation (state.getData(), (int) state.getSize());
            return "ok";
        }
        if (words[0] == "chain")
        {
            juce::StringArray uids;
            for (int i = 0; i < modules.getNumModules(); ++i)
                uids.add (modules.getModuleRecord (i)["module_uid"].toString());
            return (follower.isSynced() ? "synced " : "not synced ") + uids.joinIntoString (" ");
        }
        if (words[0] == "values")
            return valuesOf (modules, words[1].getIntValue());
        if (words[0] == "param")
            return juce::String (follower.getParameterManager().getValue (words[1]), 6);
        if (words[0] == "losses")
            return juce::String (losses.count);
        if (words[0] == "pid")
            return juce::String ((int) ::getpid());
        return "unknown command";
    });
    follower.getClient().removeListener (&losses);
}

TEST_F (FollowerMirror, aFollowerBecomesAnExactCopyOfItsLeaderAndFollowsEveryChange)
{
    // Two modules before the Follower links: the full state brings them.
    ASSERT_EQ (leader.run ("insert 0 " + juce::String (reflections)), "ok");
    ASSERT_EQ (leader.run ("insert 1 " + juce::String (compressor)), "ok");
    ASSERT_EQ (leader.run ("hostparam A_wet -6"), "ok");
    ASSERT_EQ (leader.run ("hostparam B_in 6"), "ok");

    followGroup (group);
    EXPECT_TRUE (outputsMatch()) << "after the full state";
    EXPECT_FALSE (isSilent (lastOutput));

    // Every later change, one by one, each heard in the output.
    const juce::StringArray changes {
        "insert 2 " + juce::String (equalizer), // insert after the full state
        "hostparam C_in -3",                    // a host parameter of the new module
        "pluginparam 1 3 0.8",                  // a hosted plug-in's own parameter
        "move 2 0",                             // the equaliser first
        "replace 1 " + juce::String (equalizer), // the reflections (now at 1) become a second equaliser
        "remove 0",
        "hostparam bypass_param 0",
        "macro 0 0 66 3 1",                     // macro 1 moves B's parameter 3
        "hostparam Param1 0.2",
    };
    for (const auto& change : changes)
    {
        ASSERT_EQ (leader.run (change), "ok") << change;
        EXPECT_TRUE (outputsMatch()) << "after " << change;
    }

    // The Leader's own bypass is not the Follower's: the Leader passes its input through, the
    // Follower goes on processing.
    ASSERT_EQ (leader.run ("hostparam individual_bypass 1"), "ok");
    EXPECT_FALSE (outputsMatchOnce (7));
    EXPECT_EQ (follower->plugin().getParameters()[1]->getValue(), 0.0f);
    ASSERT_EQ (leader.run ("hostparam individual_bypass 0"), "ok");

    // A mapping the Leader clears is cleared here too; then the list name.
    ASSERT_EQ (leader.run ("macro 0 -1 -1 -1 1"), "ok");
    ASSERT_EQ (leader.run ("name Kick Bus"), "ok");
    EXPECT_TRUE (outputsMatch()) << "after clearing the mapping";

    // UnlinkAll: the Follower stops following and saves what it had as its own.
    ASSERT_EQ (leader.run ("unlink"), "ok");
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return BinaryXml::decode (KorvelTest::pluginStateIn (follower->getState()))->getChildByName ("P") != nullptr; }, 3000));
    auto saved = BinaryXml::decode (KorvelTest::pluginStateIn (follower->getState()));
    auto* mine = saved->getChildByName ("P")->getChildByName ("ModuleParamState");
    ASSERT_NE (mine, nullptr);
    auto theirs = leaderTree ("ModuleParamState");
    ASSERT_NE (theirs, nullptr);
    EXPECT_EQ (mine->getStringAttribute ("name"), "Kick Bus");

    // The same records (slot, plug-in, letter, state) and mapping rows.
    ASSERT_EQ (mine->getNumChildElements(), theirs->getNumChildElements()) << mine->toString() << theirs->toString();
    for (int i = 0; i < theirs->getNumChildElements(); ++i)
    {
        auto* a = theirs->getChildElement (i);
        auto* b = mine->getChildByAttribute (a->hasAttribute ("module_index") ? "module_index" : "index",
                                             a->hasAttribute ("module_index") ? a->getStringAttribute ("module_index")
                                                                               : a->getStringAttribute ("index"));
        ASSERT_NE (b, nullptr) << a->toString();
        EXPECT_TRUE (a->isEquivalentTo (b, false)) << a->toString() << "\n" << b->toString();
    }

    // The host parameters, but for each side's own bypass.
    auto leaderParams = leaderTree ("ParamState");
    auto* ownParams = saved->getChildByName ("P")->getChildByName ("ParamState");
    ASSERT_NE (leaderParams, nullptr);
    ASSERT_NE (ownParams, nullptr);
    for (auto* param : leaderParams->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = param->getStringAttribute ("id");
        auto* other = ownParams->getChildByAttribute ("id", id);
        ASSERT_NE (other, nullptr) << id;
        EXPECT_EQ (other->getStringAttribute ("value"), param->getStringAttribute ("value")) << id;
    }

    // No longer linked: a change on the Leader stays there.
    ASSERT_EQ (leader.run ("hostparam B_in -20"), "ok");
    PluginHost::pumpMessages (300);
    EXPECT_FALSE (outputsMatchOnce (9));
}

TEST_F (FollowerMirror, aFollowerSwitchesGroupsAndRelinksToALeaderThatCameBack)
{
    ASSERT_EQ (leader.run ("insert 0 " + juce::String (compressor)), "ok");
    ASSERT_EQ (leader.run ("hostparam A_in 6"), "ok");
    auto second = std::make_unique<LeaderProcess> ("b");
    ASSERT_TRUE (second->start());
    const auto secondGroup = second->waitForGroup();
    ASSERT_GT (secondGroup, 0);
    ASSERT_NE (secondGroup, group);
    ASSERT_EQ (second->run ("insert 0 " + juce::String (equalizer)), "ok");
    ASSERT_EQ (second->run ("insert 1 " + juce::String (compressor)), "ok");
    ASSERT_EQ (second->run ("pluginparam 0 3 0.8"), "ok");

    followGroup (group);
    ASSERT_TRUE (outputsMatch (&leader)) << "linked to the first group";

    // Another group: the first Leader's chain goes, the second's comes, and the first Leader's
    // changes no longer arrive.
    followGroup (secondGroup);
    EXPECT_TRUE (outputsMatch (second.get())) << "after switching groups";
    ASSERT_EQ (leader.run ("hostparam A_in -20"), "ok");
    ASSERT_EQ (leader.run ("flush"), "ok");
    PluginHost::pumpMessages (300);
    EXPECT_TRUE (outputsMatchOnce (second.get(), 11)) << "a change of the group left behind arrived";

    // The second Leader's host dies: the Follower gives up what it mirrored and passes its input.
    second->child.kill();
    second.reset();
    EXPECT_TRUE (outputsMatch (nullptr)) << "the lost Leader's chain stayed";

    // The host comes back: once the dead entry has expired the new Leader takes the same group, and
    // the Follower, retrying all along, links to it by itself.
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        Net::Broadcast registry;
        for (const auto& e : registry.getEntries())
            if (e.id == secondGroup)
                return false;
        return true;
    }, 8000));
    LeaderProcess back ("c");
    ASSERT_TRUE (back.start());
    ASSERT_EQ (back.waitForGroup(), secondGroup);
    ASSERT_EQ (back.run ("insert 0 " + juce::String (reflections)), "ok");
    ASSERT_EQ (back.run ("insert 1 " + juce::String (compressor)), "ok");
    ASSERT_EQ (back.run ("hostparam B_in 4"), "ok");
    EXPECT_TRUE (outputsMatch (&back, 10)) << "not relinked to the Leader that came back";
    EXPECT_FALSE (isSilent (lastOutput));
}

// Two equalizers on the Leader (600 parameters) moving every parameter every 2 ms, a slot reloaded every 2 s:
// one Follower (the built plug-in in this host) reads all along, another's host process is
// stopped for longer than the Leader could once queue for it and then resumed. Neither is let
// go; the stopped one answers again at once and ends with the Leader's chain and every value.
TEST_F (FollowerMirror, aFollowerProcessStoppedInAFloodIsNotLetGoAndResumesWithTheLeadersChainAndValues)
{
    ASSERT_EQ (leader.run ("insert 0 " + juce::String (bigEqualizer)), "ok");
    ASSERT_EQ (leader.run ("insert 1 " + juce::String (bigEqualizer)), "ok");
    const auto chain = leader.run ("chain");
    followGroup (group);
    ASSERT_TRUE (caughtUp (leader));

    LeaderProcess stopped ("f", "FollowerMirrorFollower.DISABLED_hostsAFollower");
    ASSERT_TRUE (stopped.start());
    ASSERT_EQ (stopped.run ("follow " + juce::String (group)), "ok");
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return stopped.run ("chain") == "synced " + chain; }, 30000));

    ASSERT_EQ (leader.run ("flood start"), "ok");
    PluginHost::pumpMessages (1000);
    // Stopped as a whole, its reading thread too: at this rate the Leader once queued 16 MB for
    // it within seconds, then let it go.
    const auto pid = (pid_t) stopped.run ("pid").getIntValue();
    ASSERT_GT (pid, 0);
    ASSERT_EQ (::kill (pid, SIGSTOP), 0);
    PluginHost::pumpMessages (8000);
    ASSERT_EQ (::kill (pid, SIGCONT), 0);
    EXPECT_EQ (stopped.run ("losses", 5000), "0") << "the stopped Follower did not answer at once, or lost its link";
    PluginHost::pumpMessages (1000);
    const auto flood = juce::StringArray::fromTokens (leader.run ("flood stop"), " ", "");
    EXPECT_GT (flood[0].getIntValue(), 1000) << "rounds of moves";
    EXPECT_GT (flood[1].getIntValue(), 2) << "reloads";

    // Both Followers have everything; the stopped one the very chain and values.
    EXPECT_TRUE (caughtUp (leader));
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        return stopped.run ("chain") == "synced " + chain
               && std::abs (stopped.run ("param Macro25_max").getFloatValue() - follower->getParameter ("Macro25_max")) < 1.0e-5f;
    }, 30000));
    for (int slot = 0; slot < 2; ++slot)
    {
        const auto theirs = leader.run ("values " + juce::String (slot));
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return stopped.run ("values " + juce::String (slot)) == theirs; }, 30000)) << "slot " << slot;
    }
    EXPECT_EQ (stopped.run ("losses"), "0");
    EXPECT_EQ (leader.run ("connections"), "2");
    EXPECT_EQ (leader.run ("resyncs"), "0") << "nothing the stopped Follower missed had to be dropped";
}

namespace
{
/** Whether the registry file holds an entry on that port written at or after that second. */
bool refreshedSince (int port, juce::int64 second)
{
    const auto root = juce::parseXML (DataFolder::get().getChildFile ("broadcast"));
    if (root == nullptr)
        return false;
    for (auto* child : root->getChildIterator())
        if (child->getIntAttribute ("port") == port && child->getStringAttribute ("lastUpdateTime").getLargeIntValue() >= second)
            return true;
    return false;
}

int portOfGroup (int id)
{
    for (const auto& e : Net::Broadcast().getEntries())
        if (e.id == id)
            return e.port;
    return 0;
}
} // namespace

// A host that holds its message thread for 12 s (loading a project) while another host starts a
// Leader: the Leader keeps its group and its Follower. Killed, it frees its group at once.
TEST_F (FollowerMirror, aLeaderWhoseHostHoldsItsMessageThreadKeepsItsGroupAndItsFollower)
{
    ASSERT_EQ (leader.run ("insert 0 " + juce::String (compressor)), "ok");
    ASSERT_EQ (leader.run ("hostparam A_in 6"), "ok");
    followGroup (group);
    ASSERT_TRUE (outputsMatch()) << "linked";
    ASSERT_EQ (leader.run ("connections"), "1");
    const auto port = portOfGroup (group);
    ASSERT_NE (port, 0);

    ASSERT_EQ (leader.run ("stall 12000"), "ok");
    // Past the age at which an entry that nobody refreshes is dropped, another Leader starts.
    PluginHost::pumpMessages ((int) Net::Broadcast::staleSeconds * 1000 + 1500);
    Leader::KorvelAudioProcessor other;
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return other.getServer().isRegistered(); }, 10000));
    const auto otherGroup = other.getServer().getEntry().id;
    EXPECT_NE (otherGroup, group) << "the new Leader took the group of a Leader that was only held up";

    // The next command runs once the host lets go of the thread; a refresh written after that
    // shows what the Leader made of the registry it found.
    ASSERT_NE (leader.run ("whichgroup"), "no answer");
    const auto freedAt = Net::Broadcast::nowSeconds();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return refreshedSince (port, freedAt + 1); }, 20000));
    EXPECT_EQ (leader.run ("whichgroup"), juce::String (group));
    EXPECT_EQ (portOfGroup (group), port);
    EXPECT_EQ (leader.run ("connections"), "1") << "its Follower was let go";
    EXPECT_EQ (other.getServer().getNumConnections(), 0);
    ASSERT_EQ (leader.run ("hostparam A_in -3"), "ok");
    EXPECT_TRUE (outputsMatch()) << "the Follower no longer mirrors its Leader";

    // Killed, its group is free at once: the other Leader asks for it and gets it, and the
    // Follower of that group finds it.
    leader.child.kill();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return ! leader.child.isRunning(); }, 10000));
    other.setGroup (group);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return other.getServer().getEntry().id != otherGroup; }, 10000));
    EXPECT_EQ (other.getServer().getEntry().id, group);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return other.getServer().getNumConnections() == 1; }, 20000));
}

//==============================================================================
// The built Follower's editor on the X display, beside the Leader process.
namespace
{
const juce::Colour followerBackground (0xff403643);

using KorvelTest::nearOnScreen;

/** Pixels of an area (design pixels of a 500 x 621 editor) within 60 of white: its text. */
int whitePixels (const juce::Image& shot, juce::Rectangle<int> area)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += nearOnScreen (shot.getPixelAt (x, y), juce::Colours::white, 60) ? 1 : 0;
    return n;
}

// In the view's pixels: the link button (in the slot group, 59 down) and the group box.
const juce::Rectangle<int> linkButtonArea (20, 59 + 22, 66, 23), groupBoxArea (150, 579, 200, 22);

/** Whether a slot's body shows at slot i (slots 40 high, 8 apart, from 75 in the slot group). */
bool slotShows (const juce::Image& shot, int i)
{
    const auto c = shot.getPixelAt (24 + 23 + 120, 59 + 75 + 48 * i + 4);
    return nearOnScreen (c, Theme::slotBackground, 3) || nearOnScreen (c, Theme::slotHover, 3);
}

int slotsShown (const juce::Image& shot)
{
    int n = 0;
    while (n < 10 && slotShows (shot, n))
        ++n;
    return n;
}

/** Where only the background shows in the Follower's view: the corners of the top strip, the
    name field beside its text, between the list's name and the first slot. */
void expectFollowerBackground (const juce::Image& shot)
{
    for (auto p : { juce::Point<int> { 2, 2 }, { 497, 2 }, { 160, 59 + 30 }, { 250, 59 + 60 }, { 120, 59 + 10 } })
        EXPECT_TRUE (nearOnScreen (shot.getPixelAt (p.x, p.y), followerBackground, 3)) << p.toString() << " " << shot.getPixelAt (p.x, p.y).toString();
}
} // namespace

TEST_F (FollowerMirror, theFollowersEditorShowsTheMirroredChainLinkedThenUnlinkedAndTheWaitingPanelUntilCancel)
{
    if (! KorvelTest::EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ (leader.run ("insert " + juce::String (i) + " " + juce::String ((int[]) { reflections, compressor, equalizer }[i])), "ok");
    followGroup (group);
    ASSERT_TRUE (outputsMatch());

    auto* window = follower->openEditor (loadError);
    ASSERT_NE (window, nullptr) << loadError;
    ASSERT_EQ (window->size(), juce::Rectangle<int> (500, 621));

    // Linked: three slots, the button reads UNLINK.
    const auto linked = window->screenshot ([] (const juce::Image& shot) { return slotsShown (shot) == 3; });
    KorvelTest::keepArtefact (linked, "follower-linked-three-lsp");
    ASSERT_EQ (slotsShown (linked), 3);
    expectFollowerBackground (linked);
    EXPECT_TRUE (nearOnScreen (linked.getPixelAt (60, 615), juce::Colour (0xff43424f), 3)) << "the bottom band";
    const int unlinkText = whitePixels (linked, linkButtonArea), linkedBoxText = whitePixels (linked, groupBoxArea);
    EXPECT_GT (unlinkText, 10);

    // The Leader's UnlinkAll: the chain stays, the button reads LINK, the box the group it left.
    ASSERT_EQ (leader.run ("unlink"), "ok");
    const auto unlinked = window->screenshot ([&] (const juce::Image& shot)
    {
        return whitePixels (shot, linkButtonArea) < unlinkText && whitePixels (shot, groupBoxArea) > linkedBoxText;
    });
    KorvelTest::keepArtefact (unlinked, "follower-unlinked");
    EXPECT_EQ (slotsShown (unlinked), 3);
    EXPECT_LT (whitePixels (unlinked, linkButtonArea), unlinkText) << "LINK is the shorter text";
    EXPECT_GT (whitePixels (unlinked, groupBoxArea), linkedBoxText) << "\" (Unlinked)\" follows the group's text";
    expectFollowerBackground (unlinked);

    // A group no Leader holds: the waiting panel over a dimmed view, until Cancel.
    followGroup (group % 15 + 1);
    const auto waiting = window->screenshot ([] (const juce::Image& shot)
    {
        return ! nearOnScreen (shot.getPixelAt (10, 300), followerBackground, 3) && nearOnScreen (shot.getPixelAt (70, 270), followerBackground, 3);
    });
    KorvelTest::keepArtefact (waiting, "follower-waiting");
    EXPECT_TRUE (nearOnScreen (waiting.getPixelAt (70, 270), followerBackground, 3)) << "the panel in the Follower's background";
    EXPECT_FALSE (nearOnScreen (waiting.getPixelAt (10, 300), followerBackground, 3)) << "the view dimmed around it";
    EXPECT_GT (whitePixels (waiting, { 62, 260 + 22, 375, 12 }), 20) << "the message";

    window->click ({ 250, 323 });
    const auto cancelled = window->screenshot ([] (const juce::Image& shot) { return nearOnScreen (shot.getPixelAt (10, 300), followerBackground, 3); });
    EXPECT_TRUE (nearOnScreen (cancelled.getPixelAt (10, 300), followerBackground, 3)) << "the panel went";
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return BinaryXml::decode (KorvelTest::pluginStateIn (follower->getState()))->getChildByName ("P") != nullptr; }, 5000))
        << "a Follower that gave its link up saves its own chain";
    EXPECT_FALSE (BinaryXml::decode (KorvelTest::pluginStateIn (follower->getState()))->hasAttribute ("id"));
    follower->closeEditor();
}

namespace
{
/** A slot's name as the view draws it: the light pixels of its name area. */
int nameSignature (const juce::Image& shot, int slot)
{
    return whitePixels (shot, { 24 + 23 + 62, 59 + 75 + 48 * slot, 181, 40 });
}
} // namespace

TEST_F (FollowerMirror, anOpenEditorFollowsFiftyChangesOfTheLeadersChainAndTheAudioStaysExact)
{
    if (! KorvelTest::EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const int uids[] = { reflections, compressor, equalizer };
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ (leader.run ("insert " + juce::String (i) + " " + juce::String (uids[i])), "ok");
    followGroup (group);
    ASSERT_TRUE (outputsMatch());
    auto* window = follower->openEditor (loadError);
    ASSERT_NE (window, nullptr) << loadError;

    // Each plug-in's name, as it shows in a slot.
    const auto first = window->screenshot ([] (const juce::Image& shot) { return slotsShown (shot) == 3; });
    KorvelTest::keepArtefact (first, "follower-fifty-first");
    ASSERT_EQ (slotsShown (first), 3);
    std::map<juce::String, int> signatures;
    for (int i = 0; i < 3; ++i)
        signatures[juce::String (uids[i])] = nameSignature (first, i);
    ASSERT_EQ (std::set<int> ({ signatures.begin()->second, std::next (signatures.begin())->second, signatures.rbegin()->second }).size(), 3u)
        << "the three names must tell the plug-ins apart";

    const auto shows = [&] (const juce::Image& shot, const juce::StringArray& chain)
    {
        if (slotsShown (shot) != chain.size())
            return false;
        for (int i = 0; i < chain.size(); ++i)
            if (nameSignature (shot, i) != signatures[chain[i]])
                return false;
        return true;
    };

    juce::Random random (1916);
    for (int step = 0; step < 50; ++step)
    {
        const auto chain = juce::StringArray::fromTokens (leader.run ("chain"), " ", "");
        const int count = chain.size();
        const auto uid = juce::String (uids[random.nextInt (3)]);
        const int pick = random.nextInt (4);
        juce::String change;
        if (count == 0 || (pick == 0 && count < 6))
            change << "insert " << random.nextInt (count + 1) << " " << uid;
        else if (pick == 1)
            change << "remove " << random.nextInt (count);
        else if (pick == 2 && count > 1)
            change << "move " << random.nextInt (count) << " " << random.nextInt (count);
        else
            change << "replace " << random.nextInt (count) << " " << uid;
        SCOPED_TRACE ("step " + std::to_string (step) + ": " + change.toStdString());
        ASSERT_EQ (leader.run (change), "ok");

        // The screenshot waits until the view shows the Leader's chain.
        const auto now = juce::StringArray::fromTokens (leader.run ("chain"), " ", "");
        const auto shot = window->screenshot ([&] (const juce::Image& image) { return shows (image, now); });
        if (! shows (shot, now))
            KorvelTest::keepArtefact (shot, "follower-fifty-changes-failed");
        ASSERT_TRUE (shows (shot, now)) << "the view shows " << slotsShown (shot) << " slots for " << now.joinIntoString (" ");
        ASSERT_TRUE (outputsMatch());
    }
    KorvelTest::keepArtefact (window->screenshot(), "follower-after-fifty-changes");
    follower->closeEditor();
}

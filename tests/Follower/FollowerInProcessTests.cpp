// A Leader and a Follower in one process, each the processor its plug-in builds: the Follower
// links to the Leader's group and mirrors its chain and every later change, also through a long
// sequence of list operations of which many are refused, and through bursts of a hosted plug-in's
// reports.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Follower/Source/PluginProcessor.h"
#include "Leader/Source/PluginProcessor.h"
#include "Module/ModuleManager.h"
#include "Net/Client.h"
#include "Net/Frame.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

TEST (FollowerInProcess, aFollowerBesideItsLeaderMirrorsTheChainAndItsChanges)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();
    ASSERT_NE (gain.uniqueId, 0);

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (leader.getModuleManager().addModule (0, gain.uniqueId));
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader.getServer().isRegistered(); }, 10000));
    const auto group = leader.getServer().getEntry().id;

    Follower::KorvelAudioProcessor follower;
    follower.prepareToPlay (48000.0, 256);
    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", group);
    const auto state = BinaryXml::encode (linkTo);
    follower.setStateInformation (state.getData(), (int) state.getSize());
    auto& mirrored = follower.getModuleManager();
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return follower.isSynced() && mirrored.getNumModules() == 1; }, 10000));
    EXPECT_EQ (follower.getConnectedGroup(), group);
    EXPECT_EQ (mirrored.getPrefixLetter (0), 'A');

    // A hosted plug-in's own parameter, and a host parameter sent at the Leader's next block.
    leader.getModuleManager().getInstance (0)->getParameters()[0]->setValueNotifyingHost (0.25f);
    leader.getParameterManager().setValue ("A_in", -6.0f);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    buffer.clear();
    leader.processBlock (buffer, midi);
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] {
        return mirrored.getInstance (0) != nullptr && mirrored.getInstance (0)->getParameters()[0]->getValue() == 0.25f
               && follower.getParameterManager().getValue ("A_in") == -6.0f;
    }, 10000));
}

namespace
{
/** Each slot as "letter:uid", "-" when empty; then the free letters. */
juce::String chainOf (const ModuleManager& modules)
{
    juce::StringArray slots;
    for (int i = 0; i < ModuleManager::numSlots; ++i)
    {
        const auto record = modules.getModuleRecord (i);
        const bool loaded = modules.getInstance (i) != nullptr;
        if (! record.isValid() && ! loaded)
            slots.add ("-");
        else
            slots.add (record["param_prefix"].toString() + ":" + record["module_uid"].toString() + (loaded ? "" : "(not loaded)"));
    }
    return slots.joinIntoString (" ") + " free " + modules.getFreePrefixes().joinIntoString ("");
}

bool isPacked (const ModuleManager& modules)
{
    for (int i = modules.getNumModules(); i < ModuleManager::numSlots; ++i)
        if (modules.getInstance (i) != nullptr || modules.getModuleRecord (i).isValid())
            return false;
    return true;
}
} // namespace

// Whatever the Leader's list goes through, done or refused, the Follower's list is the same
// after each step: the same modules with the same letters in the same slots, and no holes.
TEST (FollowerInProcess, aFollowerMirrorsAnySequenceOfListOperations)
{
    KorvelTest::freshDataFolder();
    juce::Array<juce::PluginDescription> known;
    juce::VSTPluginFormat vst;
    for (const auto* name : { "comp-delay-mono", "comp-delay-stereo", "latency-meter", "gate-stereo" })
    {
        juce::OwnedArray<juce::PluginDescription> found;
        vst.findAllTypesForFile (found, juce::String ("/usr/lib/vst/lsp-plugins/") + name + ".so");
        if (found.isEmpty())
            GTEST_SKIP() << name << " of lsp-plugins-vst is not installed";
        known.add (*found[0]);
    }
    ASSERT_TRUE (Sondrak::saveCachedPlugins (known));
    const int unknownUid = 0x4b6f7276; // in no cache: its inserts and replaces fail

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& original = leader.getModuleManager();
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader.getServer().isRegistered(); }, 30000));

    Follower::KorvelAudioProcessor follower;
    follower.prepareToPlay (48000.0, 256);
    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", leader.getServer().getEntry().id);
    const auto state = BinaryXml::encode (linkTo);
    follower.setStateInformation (state.getData(), (int) state.getSize());
    auto& mirrored = follower.getModuleManager();
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return follower.isSynced(); }, 30000));

    // The list name goes out after every message of a step and is applied in arrival order with
    // them: once the Follower has it, it has the whole step.
    const auto caughtUp = [&] (int step)
    {
        const auto marker = "Step " + juce::String (step);
        original.setName (marker);
        return KorvelTest::PluginHost::waitUntil ([&] { return mirrored.getName() == marker; }, 30000);
    };

    juce::Random random (20261215);
    std::map<juce::String, std::pair<int, int>> outcomes; // done, refused by kind
    for (int step = 0; step < 200; ++step)
    {
        const auto count = original.getNumModules();
        const auto anySlot = [&] (int beyond) { return random.nextInt (juce::jmin (ModuleManager::numSlots, count + beyond)); };
        const auto plugin = [&] (int unknownOneIn) { return random.nextInt (unknownOneIn) == 0 ? unknownUid : known[random.nextInt (known.size())].uniqueId; };

        juce::String what;
        bool result = false;
        const auto pick = random.nextInt (100);
        if (pick < 32)
        {
            const auto index = anySlot (2);
            const auto uid = plugin (8);
            what << "insert " << index << " " << uid;
            result = original.addModule (index, uid);
        }
        else if (pick < 52)
        {
            // Half of them from any slot, empty ones included.
            const auto from = random.nextBool() ? random.nextInt (ModuleManager::numSlots) : anySlot (count == 0 ? 1 : 0);
            const auto to = random.nextInt (ModuleManager::numSlots);
            what << "move " << from << " " << to;
            result = original.moveModule (from, to);
        }
        else if (pick < 76)
        {
            const auto index = anySlot (1);
            const auto uid = plugin (3);
            what << "replace " << index << " " << uid;
            result = original.replaceModuleByUid (index, uid);
        }
        else
        {
            const auto index = anySlot (1);
            what << "remove " << index;
            result = original.removeModule (index);
        }
        auto& outcome = outcomes[what.upToFirstOccurrenceOf (" ", false, false)];
        (result ? outcome.first : outcome.second) += 1;

        SCOPED_TRACE ("step " + std::to_string (step) + ": " + what.toStdString() + (result ? "" : " (refused)"));
        ASSERT_TRUE (caughtUp (step));
        ASSERT_TRUE (isPacked (original)) << chainOf (original);
        ASSERT_EQ (chainOf (mirrored), chainOf (original));
        ASSERT_EQ (follower.getLatencySamples(), leader.getLatencySamples());
    }
    // Every kind must have been done, and all but removal (which always succeeds) refused too,
    // for the comparison to mean anything.
    for (const auto* kind : { "insert", "move", "replace", "remove" })
    {
        EXPECT_GT (outcomes[kind].first, 10) << kind;
        if (juce::String (kind) != "remove")
            EXPECT_GT (outcomes[kind].second, 3) << kind;
    }
}

namespace
{
/** The losses of a Follower's link to its Leader, as its client reports them. */
struct LinkLosses : Net::Client::Listener
{
    void linking (int) override {}
    void linkFailed() override { ++count; }
    void linked (int) override {}
    void unlinked (bool, bool) override { ++count; }
    int count = 0;
};

/** From a thread of its own, looks again and again at the chain each Follower's audio thread
    would run, and counts the looks that found it empty. */
class EmptyChainWatch
{
public:
    explicit EmptyChainWatch (std::vector<Follower::KorvelAudioProcessor*> watched)
        : followers (std::move (watched)), thread ([this]
        {
            while (! stop.load())
            {
                for (auto* follower : followers)
                    if (follower->getModuleManager().getNumModules() == 0)
                        ++emptyLooks;
                ++looks;
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        })
    {
    }

    ~EmptyChainWatch() { finish(); }

    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> emptyLooks { 0 }, looks { 0 };

private:
    std::vector<Follower::KorvelAudioProcessor*> followers;
    std::atomic<bool> stop { false };
    std::thread thread;
};

/** Every parameter of the slot's plug-in whose value differs between the two chains, as
    "index: leader's value / follower's value". */
juce::StringArray differingParameters (const ModuleManager& leader, const ModuleManager& follower, int slot)
{
    juce::StringArray differences;
    auto* original = leader.getInstance (slot);
    auto* mirrored = follower.getInstance (slot);
    if (original == nullptr || mirrored == nullptr)
        return { "slot " + juce::String (slot) + " is empty" };
    const auto& ours = original->getParameters();
    const auto& theirs = mirrored->getParameters();
    for (int i = 0; i < ours.size(); ++i)
        if (i >= theirs.size() || ours[i]->getValue() != theirs[i]->getValue())
            differences.add (juce::String (i) + ": " + juce::String (ours[i]->getValue()) + " / "
                             + (i < theirs.size() ? juce::String (theirs[i]->getValue()) : juce::String ("none")));
    return differences;
}
} // namespace

// A hosted plug-in that moves all its parameters at once (its own preset, a randomise button)
// reports far more changes than any queue holds, from the message thread or from the audio
// thread. Each Follower keeps its link and its chain throughout and ends on the Leader's values.
TEST (FollowerInProcess, aBurstOfPluginReportsKeepsEveryFollowerLinkedAndEndsOnTheLeadersValues)
{
    KorvelTest::freshDataFolder();
    juce::VSTPluginFormat vst;
    juce::OwnedArray<juce::PluginDescription> found;
    vst.findAllTypesForFile (found, "/usr/lib/vst/lsp-plugins/para-equalizer-x32-lr.so");
    if (found.isEmpty())
        GTEST_SKIP() << "para-equalizer-x32-lr of lsp-plugins-vst is not installed";
    ASSERT_TRUE (Sondrak::saveCachedPlugins ({ *found[0] }));

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& original = leader.getModuleManager();
    ASSERT_TRUE (original.addModule (0, found[0]->uniqueId));
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader.getServer().isRegistered(); }, 30000));
    auto* equalizer = original.getInstance (0);
    ASSERT_NE (equalizer, nullptr);
    const auto& parameters = equalizer->getParameters();
    ASSERT_GT (parameters.size(), 300) << "the burst is meant for a plug-in of several hundred parameters";

    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", leader.getServer().getEntry().id);
    const auto linkState = BinaryXml::encode (linkTo);
    std::vector<std::unique_ptr<Follower::KorvelAudioProcessor>> followers;
    std::vector<Follower::KorvelAudioProcessor*> watched;
    std::vector<std::unique_ptr<LinkLosses>> losses;
    for (int i = 0; i < 2; ++i)
    {
        followers.push_back (std::make_unique<Follower::KorvelAudioProcessor>());
        auto& follower = *followers.back();
        follower.prepareToPlay (48000.0, 256);
        follower.setStateInformation (linkState.getData(), (int) linkState.getSize());
        ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return follower.isSynced() && follower.getModuleManager().getInstance (0) != nullptr; }, 30000));
        losses.push_back (std::make_unique<LinkLosses>());
        follower.getClient().addListener (losses.back().get());
        watched.push_back (&follower);
    }
    ASSERT_EQ (leader.getServer().getNumConnections(), 2);

    constexpr int reports = 50000;
    const auto burst = [&] (juce::Random& random, int count)
    {
        for (int i = 0; i < count; ++i)
            parameters[random.nextInt (parameters.size())]->setValueNotifyingHost (random.nextFloat());
    };

    struct Case
    {
        const char* thread;
        std::function<void (juce::Random&)> report;
    };
    const Case cases[] = {
        // In one go, as a plug-in loading its own preset does: nothing is delivered meanwhile.
        { "message thread", [&] (juce::Random& random) { burst (random, reports); } },
        // A host's audio thread, a block after every few hundred reports, while the message
        // thread delivers to the Followers.
        { "audio thread", [&] (juce::Random& random)
          {
              std::atomic<bool> done { false };
              std::atomic<long> allocations { 0 };
              std::thread audio ([&]
              {
                  juce::AudioBuffer<float> buffer (2, 256);
                  juce::MidiBuffer midi;
                  burst (random, 200); // the first reports may make what later ones reuse
                  {
                      KorvelTest::ScopedAllocationCount count;
                      for (int sent = 200; sent < reports; sent += 200)
                      {
                          burst (random, 200);
                          buffer.clear();
                          leader.processBlock (buffer, midi);
                      }
                      allocations = count.count();
                  }
                  done = true;
              });
              EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return done.load(); }, 120000));
              audio.join();
              EXPECT_EQ (allocations.load(), 0) << "allocations on the audio thread";
          } },
    };

    int seed = 27;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.thread);
        EmptyChainWatch watch (watched);
        juce::Random random (++seed);
        c.report (random);

        // Caught up: every Follower's equalizer holds every value of the Leader's.
        for (auto& follower : followers)
            EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&]
            {
                return differingParameters (original, follower->getModuleManager(), 0).isEmpty();
            }, 60000)) << differingParameters (original, follower->getModuleManager(), 0).joinIntoString ("\n");
        watch.finish();

        EXPECT_GT (watch.looks.load(), 0);
        EXPECT_EQ (watch.emptyLooks.load(), 0) << "looks that found a Follower's chain empty";
        EXPECT_EQ (leader.getServer().getNumConnections(), 2);
        for (auto& lost : losses)
            EXPECT_EQ (lost->count, 0) << "a Follower lost its link";
    }

    for (size_t i = 0; i < followers.size(); ++i)
        followers[i]->getClient().removeListener (losses[i].get());
}

// A Leader whose two equalizers move every parameter every 2 ms (an LFO, a randomiser inside a
// plug-in), with a slot reloaded every second meanwhile. Nothing waiting for a Follower grows
// with the rate, on either side: the Leader keeps the latest value of each parameter until a
// Follower has read what came before, and a Follower's queue holds one value per parameter
// between two changes of the chain. Every Follower keeps its link and its chain and ends on the
// Leader's values.
TEST (FollowerInProcess, aFloodOfChangesWithReloadsLetsNoFollowerGoAndKeepsEveryQueueToTheChainsSize)
{
    KorvelTest::freshDataFolder();
    juce::VSTPluginFormat vst;
    juce::OwnedArray<juce::PluginDescription> found;
    vst.findAllTypesForFile (found, "/usr/lib/vst/lsp-plugins/para-equalizer-x32-stereo.so");
    if (found.isEmpty())
        GTEST_SKIP() << "para-equalizer-x32-stereo of lsp-plugins-vst is not installed";
    ASSERT_TRUE (Sondrak::saveCachedPlugins ({ *found[0] }));
    const auto uid = found[0]->uniqueId;

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& original = leader.getModuleManager();
    ASSERT_TRUE (original.addModule (0, uid));
    ASSERT_TRUE (original.addModule (1, uid));
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader.getServer().isRegistered(); }, 30000));

    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", leader.getServer().getEntry().id);
    const auto linkState = BinaryXml::encode (linkTo);
    std::vector<std::unique_ptr<Follower::KorvelAudioProcessor>> followers;
    std::vector<Follower::KorvelAudioProcessor*> watched;
    std::vector<std::unique_ptr<LinkLosses>> losses;
    for (int i = 0; i < 2; ++i)
    {
        followers.push_back (std::make_unique<Follower::KorvelAudioProcessor>());
        auto& follower = *followers.back();
        follower.prepareToPlay (48000.0, 256);
        follower.setStateInformation (linkState.getData(), (int) linkState.getSize());
        ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return follower.isSynced() && follower.getModuleManager().getNumModules() == 2; }, 30000));
        losses.push_back (std::make_unique<LinkLosses>());
        follower.getClient().addListener (losses.back().get());
        watched.push_back (&follower);
    }
    ASSERT_EQ (leader.getServer().getNumConnections(), 2);

    // The slots' hosted parameters and the host parameters: what may wait for one Follower.
    int chainParameters = leader.getParameterManager().getParameterIDs().size();
    for (int slot = 0; slot < 2; ++slot)
        chainParameters += original.getInstance (slot)->getParameters().size();
    ASSERT_GT (chainParameters, 700);
    const auto perFollowerBound = (size_t) chainParameters * (Net::Frame::headerSize + 64 + Net::Client::queuedItemOverhead)
                                  + 4 * 1024 * 1024; // room for a few reloaded modules' records

    std::atomic<bool> moving { true };
    std::atomic<int> rounds { 0 };
    // Held by the mover for a round: a reload waits for the round's end, so no round moves a
    // plug-in being replaced.
    std::mutex round;
    std::thread mover ([&]
    {
        juce::Random random (37);
        while (moving.load())
        {
            {
                const std::lock_guard<std::mutex> held (round);
                for (int slot = 0; slot < 2; ++slot)
                    if (auto* instance = original.getInstance (slot))
                        for (auto* parameter : instance->getParameters())
                            parameter->setValueNotifyingHost (random.nextFloat());
            }
            ++rounds;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    size_t largestLeaderQueue = 0, largestFollowerQueue = 0;
    {
        EmptyChainWatch watch (watched);
        // Seconds of flood, measured in the mover's rounds (a loaded machine makes fewer a second).
        for (int reload = 0; reload < 4; ++reload)
        {
            const auto until = rounds.load() + 250;
            while (rounds.load() < until)
            {
                KorvelTest::PluginHost::pumpMessages (5);
                largestLeaderQueue = std::max (largestLeaderQueue, leader.getServer().getLargestQueue());
                for (auto& follower : followers)
                    largestFollowerQueue = std::max (largestFollowerQueue, follower->getClient().getQueuedBytes());
            }
            while (! round.try_lock())
                KorvelTest::PluginHost::pumpMessages (1);
            const bool replaced = original.replaceModuleByUid (reload % 2, uid);
            round.unlock();
            EXPECT_TRUE (replaced);
        }
        moving = false;
        mover.join();

        for (auto& follower : followers)
            for (int slot = 0; slot < 2; ++slot)
                EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&]
                {
                    return differingParameters (original, follower->getModuleManager(), slot).isEmpty();
                }, 60000)) << differingParameters (original, follower->getModuleManager(), slot).joinIntoString ("\n");
        watch.finish();
        EXPECT_EQ (watch.emptyLooks.load(), 0) << "looks that found a Follower's chain empty";
    }

    EXPECT_LE (largestLeaderQueue, perFollowerBound) << "bytes waiting in the Leader for one Follower";
    EXPECT_LE (largestFollowerQueue, perFollowerBound) << "bytes waiting in a Follower";
    EXPECT_EQ (leader.getServer().getNumConnections(), 2);
    EXPECT_EQ (leader.getServer().getResyncCount(), 0);
    for (size_t i = 0; i < followers.size(); ++i)
    {
        EXPECT_EQ (losses[i]->count, 0) << "a Follower lost its link";
        followers[i]->getClient().removeListener (losses[i].get());
    }
}

// A Leader and a Follower in one process, each the processor its plug-in builds: the Follower
// links to the Leader's group and mirrors its chain and every later change.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Follower/Source/PluginProcessor.h"
#include "Leader/Source/PluginProcessor.h"
#include "Module/ModuleManager.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

TEST (FollowerInProcess, aFollowerBesideItsLeaderMirrorsTheChainAndItsChanges)
{
    KorvelTest::freshDataFolder();
    const auto gain = KorvelTest::describeVst3 (KORVEL_FIXTURE_GAIN_VST3);
    ASSERT_NE (gain.uniqueId, 0);
    Sondrak::saveCachedPlugins ({ gain });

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

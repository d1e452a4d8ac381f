// The built Follower files (VST3 bundle and VST2 .so), loaded and driven as a DAW does: who it
// says it is, and the saved state "A" as the host stores it.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Platform/BinaryXml.h"

#include <gtest/gtest.h>

using KorvelTest::PluginHost;

namespace
{
struct Build
{
    const char* format;
    const char* file;
};

class FollowerPlugin : public ::testing::TestWithParam<Build>
{
protected:
    void SetUp() override
    {
        KorvelTest::freshDataFolder();
        host = load();
        ASSERT_NE (host, nullptr) << loadError;
    }

    std::unique_ptr<PluginHost> load() { return PluginHost::load (juce::File (GetParam().file), loadError, 48000.0, 256); }

    juce::String loadError;
    std::unique_ptr<PluginHost> host;
};

class FollowerState : public FollowerPlugin
{
protected:
    static juce::MemoryBlock stateOf (const juce::String& xml)
    {
        auto element = juce::parseXML (xml);
        return element != nullptr ? BinaryXml::encode (*element) : juce::MemoryBlock();
    }

    juce::MemoryBlock own() { return KorvelTest::pluginStateIn (host->getState()); }
    void restore (const juce::MemoryBlock& bytes) { host->setState (KorvelTest::withPluginState (host->getState(), bytes)); }
};
} // namespace

TEST_P (FollowerPlugin, presentsItselfAsTheFollowerWithTheLeadersParameters)
{
    EXPECT_EQ (host->name(), "Korvel Follower");
    EXPECT_EQ (host->description().manufacturerName, "Ombrel Audio");
    EXPECT_TRUE (host->description().version.startsWith ("1.0.3")) << host->description().version;
    EXPECT_FALSE (host->plugin().acceptsMidi());
    EXPECT_EQ (host->latencySamples(), 0);

    const auto& params = host->plugin().getParameters();
    ASSERT_EQ (params.size(), 122);
    EXPECT_EQ (params[0]->getName (64), "Shared Bypass");
    EXPECT_EQ (params[2]->getName (64), "A input gain");
    EXPECT_EQ (params[121]->getName (64), "Macro 25 max");
}

TEST_P (FollowerState, anUnlinkedFollowerSavesItsOwnTreesAndGetsThemBack)
{
    const auto saved = host->getState();
    auto root = BinaryXml::decode (KorvelTest::pluginStateIn (saved));
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getTagName(), "A");
    EXPECT_EQ (root->getNumAttributes(), 0);
    ASSERT_EQ (root->getNumChildElements(), 1);
    auto* p = root->getChildByName ("P");
    ASSERT_NE (p, nullptr);
    ASSERT_EQ (p->getNumChildElements(), 2);
    EXPECT_EQ (p->getChildElement (0)->getTagName(), "ParamState");
    EXPECT_EQ (p->getChildElement (0)->getStringAttribute ("LastKorvelName"), "Not Linked");
    EXPECT_EQ (p->getChildElement (1)->getTagName(), "ModuleParamState");

    // A value of its own survives a new instance.
    host->plugin().getParameters()[2]->setValueNotifyingHost (0.25f);
    host->process (juce::AudioBuffer<float> (2, 512), false);
    const auto changed = host->getState();
    auto fresh = load();
    ASSERT_NE (fresh, nullptr) << loadError;
    fresh->setState (changed); // the host parameters are there when it returns
    EXPECT_NEAR (fresh->plugin().getParameters()[2]->getValue(), 0.25f, 1.0e-3f);
    EXPECT_EQ (KorvelTest::pluginStateIn (fresh->getState()), KorvelTest::pluginStateIn (changed));
    // Also once the list is restored: a state written on the plug-in's message thread comes after.
    EXPECT_EQ (KorvelTest::pluginStateIn (fresh->getStateFromOtherThread()), KorvelTest::pluginStateIn (changed));
}

TEST_P (FollowerState, aLinkedFollowerSavesItsGroupOnlyAndBadGroupsAreIgnored)
{
    const auto unlinked = host->getState();

    // No Leader is running: the Follower keeps linking, and that is what it saves (pending
    // or applied, the same bytes).
    restore (stateOf ("<A id=\"3\"/>"));
    EXPECT_EQ (own(), stateOf ("<A id=\"3\"/>"));

    // A "P" while linking changes nothing; the group it names does (once applied: until then
    // the host reads back what it gave).
    restore (stateOf ("<A id=\"7\"><P/></A>"));
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return own() == stateOf ("<A id=\"7\"/>"); }, 10000)) << own().toString();

    // Groups outside 1..15, and data that is not a Follower's, leave everything as it was: they
    // are refused when they are restored, so the host never reads them back.
    for (const auto* bad : { "<A id=\"0\"/>", "<A id=\"16\"/>", "<A id=\"-1\"/>", "<A id=\"x\"/>", "<S id=\"2\" name=\"n\"/>" })
    {
        restore (stateOf (bad));
        EXPECT_EQ (own(), stateOf ("<A id=\"7\"/>")) << bad;
    }
    juce::MemoryBlock garbage ("\x56\x43\x32\x21\xff\xff\xff\x7f broken", 15);
    restore (garbage);
    EXPECT_EQ (own(), stateOf ("<A id=\"7\"/>"));

    // A fresh instance with bad groups stays unlinked with its own trees.
    auto fresh = load();
    ASSERT_NE (fresh, nullptr) << loadError;
    fresh->setState (KorvelTest::withPluginState (fresh->getState(), stateOf ("<A id=\"99\"/>")));
    const auto textOf = [] (const juce::MemoryBlock& s) { auto x = BinaryXml::decode (KorvelTest::pluginStateIn (s)); return x != nullptr ? x->toString() : juce::String ("(none)"); };
    const auto freshState = fresh->getState();
    EXPECT_EQ (KorvelTest::pluginStateIn (freshState), KorvelTest::pluginStateIn (unlinked)) << textOf (freshState) << "\n" << textOf (unlinked);
}

TEST_P (FollowerState, aRestoreFromAnotherThreadIsWhatTheHostReadsUntilItIsApplied)
{
    const auto linkedState = stateOf ("<A id=\"5\"/>");
    host->setStateFromOtherThread (KorvelTest::withPluginState (host->getState(), linkedState));
    // Pending or applied, the host reads the state it gave.
    EXPECT_EQ (KorvelTest::pluginStateIn (host->getStateFromOtherThread()), linkedState);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return own() == linkedState; }, 3000));
    // Applied by now (a state written on the plug-in's message thread comes after it).
    host->getStateFromOtherThread();
    EXPECT_EQ (own(), linkedState);
}

const auto builds = ::testing::Values (Build { "VST3", KorvelTest::Built::followerVst3 }, Build { "VST2", KorvelTest::Built::followerVst2 });
const auto buildName = [] (const auto& info) { return std::string (info.param.format); };
INSTANTIATE_TEST_SUITE_P (Builds, FollowerPlugin, builds, buildName);
INSTANTIATE_TEST_SUITE_P (Builds, FollowerState, builds, buildName);

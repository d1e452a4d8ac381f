// The built Follower on the X display, linked to a running Leader: its link button answers a real
// click at its centre.
#include "TestSupport.h"

#include "PluginHost.h"
#include "Platform/BinaryXml.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

using KorvelTest::nearOnScreen;

/** A linked Follower saves only the group it follows; an unlinked one its own trees ("P"). */
bool followerUnlinked (PluginHost& follower)
{
    const auto root = BinaryXml::decode (KorvelTest::pluginStateIn (follower.getState()));
    return root != nullptr && root->getChildByName ("P") != nullptr;
}

/** A Leader whose gain fixture halves the sound: one slot, the rest of the view empty. */
juce::MemoryBlock oneGainModule()
{
    const auto gain = KorvelTest::describeVst3 (KORVEL_FIXTURE_GAIN_VST3);
    if (gain.uniqueId == 0)
        return {};
    return KorvelTest::leaderStateHosting ({ gain }, [] (Leader::KorvelAudioProcessor& leader)
    {
        leader.getModuleManager().getInstance (0)->getParameters()[0]->setValueNotifyingHost (0.25f);
    });
}
} // namespace

// The link button lies at (20, 22, 66, 23) in the slot group (59 below the view's top), its pill
// 6 pixels shorter: its centre is at (53, 59 + 22 + 8).
TEST (FollowerLinkScreen, theFollowersLinkButtonUnlinksAndLinksAgainWhenClickedAtItsCentre)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto state = oneGainModule();
    ASSERT_FALSE (state.isEmpty());
    juce::String error;
    auto leader = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (leader, nullptr) << error;
    auto follower = KorvelTest::loadFollowerOfTheOnlyLeader (error);
    ASSERT_NE (follower, nullptr) << error;
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return std::abs (follower->gainOfASine() - 0.5f) < 0.01f; }, 60000))
        << "the Follower never mirrored the Leader";
    ASSERT_FALSE (followerUnlinked (*follower));

    auto* window = follower->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    const juce::Point<int> centre (53, 59 + 22 + 8);
    // The pill's fill at its centre, with the text's white inside it.
    const auto pillShows = [&] (const juce::Image& image)
    {
        const auto c = image.getPixelAt (centre.x - 20, centre.y);
        return nearOnScreen (c, juce::Colour (0xff51505b), 8) || nearOnScreen (c, juce::Colour (0xff43424f), 8);
    };
    KorvelTest::keepArtefact (window->screenshot (pillShows), "follower-link-button-linked");

    window->click (centre);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return followerUnlinked (*follower); }, 20000)) << "UNLINK at its centre left the link";
    KorvelTest::keepArtefact (window->screenshot (pillShows), "follower-link-button-unlinked");

    window->click (centre);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return ! followerUnlinked (*follower); }, 20000)) << "LINK at its centre did not link";
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return std::abs (follower->gainOfASine() - 0.5f) < 0.01f; }, 60000))
        << "the Follower linked again does not mirror the Leader";
    KorvelTest::keepArtefact (window->screenshot (pillShows), "follower-link-button-linked-again");
    follower->closeEditor();
}

// The built Follower on the X display, linked to a running Leader: its link button answers a real
// click at its centre.
#include "TestSupport.h"

#include "PluginHost.h"

#include <gtest/gtest.h>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

using KorvelTest::nearOnScreen;
} // namespace

// The link button lies at (20, 22, 66, 23) in the slot group (59 below the view's top), its pill
// 6 pixels shorter: its centre is at (53, 59 + 22 + 8).
TEST (FollowerLinkScreen, theFollowersLinkButtonUnlinksAndLinksAgainWhenClickedAtItsCentre)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto state = KorvelTest::leaderStateHalvingTheGain();
    ASSERT_FALSE (state.isEmpty());
    juce::String error;
    auto leader = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (leader, nullptr) << error;
    auto follower = KorvelTest::loadFollowerOfTheOnlyLeader (error);
    ASSERT_NE (follower, nullptr) << error;
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return std::abs (follower->gainOfASine() - 0.5f) < 0.01f; }, 60000))
        << "the Follower never mirrored the Leader";
    ASSERT_FALSE (KorvelTest::followerSavesItsOwnTrees (*follower));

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
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return KorvelTest::followerSavesItsOwnTrees (*follower); }, 20000)) << "UNLINK at its centre left the link";
    KorvelTest::keepArtefact (window->screenshot (pillShows), "follower-link-button-unlinked");

    window->click (centre);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return ! KorvelTest::followerSavesItsOwnTrees (*follower); }, 20000)) << "LINK at its centre did not link";
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return std::abs (follower->gainOfASine() - 0.5f) < 0.01f; }, 60000))
        << "the Follower linked again does not mirror the Leader";
    KorvelTest::keepArtefact (window->screenshot (pillShows), "follower-link-button-linked-again");
    follower->closeEditor();
}

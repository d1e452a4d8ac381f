// The Follower's editor in process beside a Leader in the same process: the waiting panel, the
// group box and link button through a real link and the Leader's UnlinkAll, the controls a
// linked Follower locks, and the list editing its view does not offer.
#include "TestSupport.h"

#include "Follower/Source/PluginEditor.h"
#include "Follower/Source/PluginProcessor.h"
#include "GUI/ControlTestSupport.h"
#include "GUI/ExternalPluginWindow.h"
#include "GUI/Theme.h"
#include "Leader/Source/PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
using View = ModuleKorvel<ModuleKorvelVariant::follower>;

struct FollowerEditor : ::testing::Test
{
    FollowerEditor()
    {
        gain = KorvelTest::freshFolderCachingTheGainFixture();
        follower = std::make_unique<Follower::KorvelAudioProcessor>();
        follower->prepareToPlay (48000.0, 256);
        KorvelTest::runPostedMessages();
    }

    ~FollowerEditor() override
    {
        editor.reset();
        follower.reset();
        leader.reset();
    }

    void open()
    {
        editor.reset (dynamic_cast<Follower::KorvelAudioProcessorEditor*> (follower->createEditor()));
        ASSERT_NE (editor, nullptr);
    }

    /** A Leader holding group 2 under the name "Drums", with two gain fixtures. */
    void startLeader()
    {
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        leader->prepareToPlay (48000.0, 256);
        leader->getModuleManager().setName ("Drums");
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE (leader->getModuleManager().addModule (i, gain.uniqueId));
        leader->startServer (2, "Drums", true);
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return leader->getServer().isRegistered() && leader->getServer().getEntry().id == 2; }));
    }

    View& view() { return editor->getContent().moduleView; }
    Dialogs& dialogs() { return editor->getContent().dialogs; }
    View::KorvelComboBox& box() { return view().groupBox; }
    juce::String lastName() { return follower->getParameterManager().getValueTreeState().state["LastKorvelName"].toString(); }
    /** What the box shows: its selected item's text, else its text for nothing selected. */
    juce::String boxShows() { return box().getSelectedId() > 0 ? box().getText() : box().getTextWhenNothingSelected(); }

    juce::PluginDescription gain;
    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    std::unique_ptr<Follower::KorvelAudioProcessor> follower;
    std::unique_ptr<Follower::KorvelAudioProcessorEditor> editor;
};

/** The five controls a linked Follower locks, and the disclosure it does not. */
void expectSlotLocked (View::ModuleSlot& slot, bool locked)
{
    for (juce::Component* control : { (juce::Component*) &slot.powerButton, (juce::Component*) &slot.inSlider,
                                       (juce::Component*) &slot.drySlider, (juce::Component*) &slot.wetSlider,
                                       (juce::Component*) &slot.parallelButton })
        EXPECT_EQ (control->isEnabled(), ! locked) << "slot " << slot.index;
    EXPECT_TRUE (slot.expandButton.isEnabled()) << "slot " << slot.index;
}
} // namespace

TEST_F (FollowerEditor, anEditorOpenedWhileLinkingShowsTheWaitingPanelAndCancelLeavesTheFollowerUnlinked)
{
    // No Leader holds group 3: the Follower goes on trying.
    follower->getLink().requestGroup (3);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->getModuleManager().linked.load(); }));
    open();
    auto& text = dialogs().getTextDialog();
    EXPECT_EQ (box().getSelectedId(), 3);
    EXPECT_EQ (box().getText(), "Group C");
    EXPECT_TRUE (text.isVisible());
    EXPECT_EQ (text.getMessage(), "Waiting for korvel 3...");
    EXPECT_EQ (text.getButton().getButtonText(), "Cancel");
    EXPECT_TRUE (dialogs().isOverlayActive());

    text.getButton().triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! text.isVisible(); }));
    EXPECT_FALSE (dialogs().isOverlayActive());
    EXPECT_EQ (text.onButton, nullptr);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return box().getSelectedId() == 0 && ! view().linkButton.toggled; }));
    EXPECT_EQ (boxShows(), "Group C (Unlinked)");
    EXPECT_EQ (lastName(), "Group C (Unlinked)");
    EXPECT_TRUE (follower->getLink().isUnlinked());
    EXPECT_EQ (follower->getClient().getGroup(), Net::Broadcast::noGroup);
    EXPECT_FALSE (follower->getModuleManager().linked.load());
}

TEST_F (FollowerEditor, theGroupBoxLinksTheLeadersUnlinkAllMarksItAndTheLinkButtonLinksBackToTheLastGroup)
{
    startLeader();
    open();
    auto& button = view().linkButton;
    EXPECT_EQ (boxShows(), "Not Linked");
    EXPECT_FALSE (button.toggled);

    // Before any connection the button does nothing.
    button.onClick();
    KorvelTest::runPostedMessages();
    EXPECT_FALSE (button.toggled);
    EXPECT_TRUE (follower->getLink().isUnlinked());
    EXPECT_FALSE (dialogs().getTextDialog().isVisible());

    // The list names the running Leader's group only.
    box().showPopup();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return box().getNumItems() == 15 && box().getItemText (1) == "Group B: Drums"; }));
    box().hidePopup();
    EXPECT_EQ (box().getItemId (0), 1);
    for (int g = 1; g <= 15; ++g)
        if (g != 2)
            EXPECT_EQ (box().getItemText (g - 1), "Group " + juce::String::charToString ((juce::juce_wchar) (g + 64)));

    box().setSelectedId (2, juce::sendNotificationSync);
    EXPECT_TRUE (button.toggled);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->isSynced() && follower->getModuleManager().getNumModules() == 2; }));
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! dialogs().getTextDialog().isVisible() && view().slots[1]->isVisible(); }));
    EXPECT_EQ (follower->getConnectedGroup(), 2);
    EXPECT_EQ (box().getSelectedId(), 2);
    EXPECT_TRUE (button.toggled);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! view().slots[0]->powerButton.isEnabled(); }));
    for (int i = 0; i < 2; ++i)
        expectSlotLocked (*view().slots[i], true);
    EXPECT_FALSE (view().windowOffersLearn());

    // The Leader's UnlinkAll: the box keeps what it showed, marked unlinked; the button reads LINK.
    leader->getModuleManager().unlinkFollowers();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->getLink().isUnlinked() && box().getSelectedId() == 0 && ! button.toggled; }));
    EXPECT_EQ (boxShows(), "Group B: Drums (Unlinked)");
    EXPECT_EQ (lastName(), "Group B: Drums (Unlinked)");
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return view().slots[0]->powerButton.isEnabled(); }));
    for (int i = 0; i < 2; ++i)
        expectSlotLocked (*view().slots[i], false);
    EXPECT_TRUE (view().windowOffersLearn());
    EXPECT_EQ (follower->getModuleManager().getNumModules(), 2) << "an unlinked Follower keeps the modules it had";

    // The button links again to the group it had, and unlinks a linked Follower.
    button.onClick();
    EXPECT_TRUE (button.toggled);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->isSynced() && box().getSelectedId() == 2; }));
    EXPECT_EQ (follower->getConnectedGroup(), 2);
    button.onClick();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->getLink().isUnlinked() && box().getSelectedId() == 0; }));
    EXPECT_FALSE (button.toggled);
    EXPECT_EQ (follower->getLastConnectedGroup(), 2);
    EXPECT_EQ (boxShows(), "Group B: Drums (Unlinked)");
}

TEST_F (FollowerEditor, anEditorOpenedOnALinkedFollowerShowsItsGroupOffersNoEditingOfTheListAndWaitsForALostLeader)
{
    startLeader();
    follower->getLink().requestGroup (2);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->isSynced() && follower->getModuleManager().getNumModules() == 2; }));
    open();
    EXPECT_FALSE (dialogs().getTextDialog().isVisible());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return view().linkButton.toggled; }));
    EXPECT_EQ (box().getSelectedId(), 2);
    expectSlotLocked (*view().slots[0], true);

    // Buttons that edit the list keep their places but draw and do nothing.
    for (auto* button : { &view().addButton, &view().syncButton, &view().renameButton, &view().browserButton,
                          &view().slots[0]->replaceButton, &view().slots[0]->removeButton })
    {
        EXPECT_EQ (button->kind, 0);
        EXPECT_EQ (button->onClick, nullptr);
    }
    EXPECT_EQ (view().moduleBrowser.onPluginChosen, nullptr);
    EXPECT_EQ (view().syncButton.getBounds(), juce::Rectangle<int> (26, 22, 55, 23));
    EXPECT_EQ (view().linkButton.getBounds(), juce::Rectangle<int> (20, 22, 66, 23));
    EXPECT_EQ (view().macroControls.getParentComponent(), nullptr) << "no macro strip";
    EXPECT_TRUE (view().nameEditor.isReadOnly());

    // Its bypass is this instance's own, with no menu to change that.
    auto& bypass = view().bypassButton;
    EXPECT_EQ (bypass.getParameterID(), "individual_bypass");
    bypass.chooseMode (BypassButton::leaderAndFollowersItem);
    EXPECT_EQ (bypass.getParameterID(), "individual_bypass");
    EXPECT_FALSE (follower->getParameterManager().getValueTreeState().state.hasProperty ("selected_bypass_mode"));
    bypass.triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (follower->getParameterManager().getValue ("individual_bypass"), 1.0f);

    // The Leader's host goes: the link is lost, not given up, so the Follower waits for it again.
    leader.reset();
    auto& text = dialogs().getTextDialog();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return text.isVisible(); }));
    EXPECT_EQ (text.getMessage(), "Waiting for korvel 2...");
    EXPECT_EQ (box().getSelectedId(), 2);
    EXPECT_TRUE (view().linkButton.toggled);
}

TEST_F (FollowerEditor, anEmptyViewPutsItsAddRowLowerAndTheStatusLineTellsTheLink)
{
    open();
    EXPECT_EQ (view().addButton.getY(), 137);

    // The status line's text in the heading colour: its width tells "Unlinked" from "Linked".
    const auto statusPixels = [&]
    {
        const auto image = ControlTest::snapshot (view()).getClippedImage ({ 14, 575, 120, 30 });
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += ControlTest::near (image.getPixelAt (x, y), Theme::headingText, 40) ? 1 : 0;
        return n;
    };
    const int unlinked = statusPixels();
    EXPECT_GT (unlinked, 30);
    follower->getModuleManager().linked = true;
    view().linkStateChanged (true);
    EXPECT_LT (statusPixels(), unlinked) << "\"Status: Linked\" is the shorter text";
    follower->getModuleManager().linked = false;
}

// Through the pointer on a real display.
TEST_F (FollowerEditor, draggingASlotMovesNothingAndAClickOpensItsWindow)
{
    KORVEL_NEEDS_DISPLAY();
    startLeader();
    follower->getLink().requestGroup (2);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower->isSynced() && follower->getModuleManager().getNumModules() == 2; }));
    open();
    ControlTest::Window window (*editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto* first = view().slots[0];
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return first->isVisible() && ! first->animator.isAnimating (first); }));
    const auto before = first->getBounds();
    const auto letters = [&] { return follower->getModuleManager().getParamPrefix (0) + follower->getModuleManager().getParamPrefix (1); };
    ASSERT_EQ (letters(), "AB");

    const juce::Point<int> inFirst (24 + 150, 59 + 75 + 20);
    window.moveMouse (inFirst);
    window.mouse (inFirst, true);
    for (int dy = 8; dy <= 80; dy += 8)
        window.mouse (inFirst.translated (0, dy), true);
    EXPECT_EQ (first->getBounds(), before) << "the slot does not follow the pointer";
    window.mouse (inFirst.translated (0, 80), false);
    EXPECT_EQ (letters(), "AB");
    EXPECT_EQ (view().slots[0], first);
    EXPECT_TRUE (first->hasVisibleWindow()) << "a release on the slot opens its window, drag or not";
    ASSERT_NE (first->getWindow()->getLearnButton(), nullptr);
    EXPECT_FALSE (first->getWindow()->getLearnButton()->isVisible()) << "opened while linked: no Learn";
    EXPECT_FALSE (view().slots[1]->hasVisibleWindow());
    first->hideWindow();

    // With Shift and no window shown: every occupied slot's window. (The pointer's events take
    // the keys from the keyboard, so the release comes with Shift by hand.)
    window.mouse (inFirst, true);
    first->mouseUp (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 150.0f, 20.0f },
                                      juce::ModifierKeys::shiftModifier, 0, 0, 0, 0, 0, first, first, juce::Time(), { 150.0f, 20.0f },
                                      juce::Time(), 1, false));
    EXPECT_TRUE (first->hasVisibleWindow());
    EXPECT_TRUE (view().slots[1]->hasVisibleWindow());
}

// The Leader's editor in process: its size and scale, the reports it shows over everything, and
// the module view with its slots, group box and macro strip over a Leader hosting fixture
// plug-ins.
#include "TestSupport.h"

#include "GUI/ControlTestSupport.h"
#include "GUI/LeaderTestFixture.h"
#include "GUI/ExternalPluginWindow.h"
#include "GUI/Theme.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "Follower/Source/PluginProcessor.h"
#include "Module/ModuleMeter.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"
#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

namespace
{
using View = ModuleKorvel<1>;

struct LeaderEditor : LeaderTestFixture
{
    // The editor is released before the Leader because it came from leader->createEditor() and
    // holds a reference to that processor, so reversing the two resets would leave it pointing at
    // a destroyed processor.
    ~LeaderEditor() override
    {
        editor.reset();
        leader.reset();
    }

    void open()
    {
        // createEditor hands back the framework's base editor type, and dynamic_cast gives null
        // when it is not the Leader's own editor, which the assertion then reports as a failure of
        // the test.
        editor.reset (dynamic_cast<Leader::KorvelAudioProcessorEditor*> (leader->createEditor()));
        ASSERT_NE (editor, nullptr);
    }

    void addModules (int count) { addGainModules (count); }

    // view() and dialogs() dereference editor, so they are valid only between open() and the next
    // editor.reset().
    View& view() { return editor->getContent().moduleView; }
    Dialogs& dialogs() { return editor->getContent().dialogs; }
    // Reads the scale the editor keeps in the parameter tree's state; -1.0 comes back only when
    // the property is absent, which lets a test tell a fresh instance from one whose editor has
    // already written a scale.
    double storedScale() { return parameters().getValueTreeState().state.getProperty ("scale_fac_id", -1.0); }

    /** The slots have reached where the layout sent them. */
    bool settled()
    {
        // Checks every slot's animator and then the add button's; it is true only when none of
        // them is still moving, so bounds compared after waiting on it are the layout's targets
        // rather than mid-glide values.
        for (auto* slot : view().slots)
            if (slot->animator.isAnimating (slot))
                return false;
        return ! view().animator.isAnimating (&view().addButton);
    }

    /** A drag of the window's corner to that height, as the resizer does it. */
    void dragCornerToHeight (int height)
    {
        // The pointer seldom keeps the aspect ratio: a little wider than it allows.
        auto bounds = editor->getBounds().withHeight (height).withWidth (height * 500 / 621 + 3);
        // The four flags stretch the bottom and right edges only, as a bottom-right corner drag
        // does. For height 700 the asked width is 700 * 500 / 621 + 3 = 563 + 3 = 566, and the
        // constrainer must pull that back to its aspect ratio.
        editor->getConstrainer()->setBoundsForComponent (editor.get(), bounds, false, false, true, true);
    }

    // Null until open(); each test resets it itself when it needs a fresh editor, and the
    // destructor resets whatever is left.
    std::unique_ptr<Leader::KorvelAudioProcessorEditor> editor;
};
} // namespace

//==============================================================================
TEST_F (LeaderEditor, aNewEditorOpensAtTheDesignSizeAndStoresScaleOne)
{
    // -1.0 is storedScale's fallback, so this proves the property does not exist before the first
    // editor is made.
    ASSERT_EQ (storedScale(), -1.0) << "a fresh instance has no scale yet";
    open();
    EXPECT_EQ (editor->getWidth(), 500);
    EXPECT_EQ (editor->getHeight(), 621);
    EXPECT_DOUBLE_EQ (storedScale(), 1.0);
    EXPECT_EQ (editor->getContent().getBounds(), juce::Rectangle<int> (0, 0, 500, 621));
    // The resizer is a 15-pixel square in the bottom-right corner at scale 1: 500 - 15 = 485 and
    // 621 - 15 = 606.
    EXPECT_EQ (editor->getResizer().getBounds(), juce::Rectangle<int> (485, 606, 15, 15));
    // The limits are the design size at scales 0.75 and 2.0: 500 * 0.75 = 375, 621 * 0.75 = 465.75
    // truncated to 465, then 1000 and 1242.
    EXPECT_EQ (editor->getConstrainer()->getMinimumWidth(), 375);
    EXPECT_EQ (editor->getConstrainer()->getMinimumHeight(), 465);
    EXPECT_EQ (editor->getConstrainer()->getMaximumWidth(), 1000);
    EXPECT_EQ (editor->getConstrainer()->getMaximumHeight(), 1242);
}

TEST_F (LeaderEditor, theScaleFollowsTheHeightWithinItsLimitsAndAReopenedEditorHasTheSizeItWasClosedAt)
{
    // One window size, the scale the editor must store for it, and the resizer's expected side in
    // pixels.
    struct Case
    {
        int width, height;
        double scale;
        int resizerSide;
    };
    // The widths are the heights at the 500:621 aspect, rounded: 700 * 500 / 621 = 563.6 gives
    // 564. The scale is height / 621 worked in float and then widened, so EXPECT_DOUBLE_EQ
    // compares against the same float rounding the editor uses.
    const Case cases[] = {
        { 1000, 1242, 2.0, 30 },
        { 375, 465, 0.75, 11 },
        { 564, 700, (double) (700.0f / 621.0f), 16 },
        { 621, 771, (double) (771.0f / 621.0f), 18 },
        { 400, 497, (double) (497.0f / 621.0f), 12 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + " x " + juce::String (c.height));
        open();
        // setSize goes straight to the editor and not through the constrainer, so the size given
        // is the size asked for.
        editor->setSize (c.width, c.height);
        EXPECT_DOUBLE_EQ (storedScale(), c.scale);
        // The resizer's side is 15 scaled and truncated: at 700 high, d = 1.127 * 15 = 16.9, so it
        // sits at (547, 683) with side 16; at 497 high, d = 12.005 gives side 12.
        const float d = (float) c.scale * 15.0f;
        EXPECT_EQ (editor->getResizer().getBounds(),
                   juce::Rectangle<int> ((int) ((float) c.width - d), (int) ((float) c.height - d), c.resizerSide, c.resizerSide));
        // The content is drawn through an affine transform whose x scale equals the stored scale,
        // while its own bounds stay at the 500 x 621 design size.
        EXPECT_EQ (editor->getContent().getTransform().mat00, (float) c.scale);
        EXPECT_EQ (editor->getContent().getBounds(), juce::Rectangle<int> (0, 0, 500, 621)) << "the content keeps its design size";

        // Closing and reopening must rebuild the same window size from the stored scale alone.
        editor.reset();
        open();
        EXPECT_EQ (editor->getBounds().getWidth(), c.width);
        EXPECT_EQ (editor->getBounds().getHeight(), c.height);
        editor.reset();
    }
}

TEST_F (LeaderEditor, aWindowDraggedToAnyHeightKeepsItsSizeThroughTenOpenings)
{
    for (int height : { 466, 517, 700, 809, 1003, 1241 })
    {
        SCOPED_TRACE (height);
        open();
        // The drag is 3 pixels wider than the aspect allows; reopening ten times in a row would
        // expose any rounding drift between the stored scale and the size rebuilt from it.
        dragCornerToHeight (height);
        const auto closed = editor->getBounds();
        // Guards against a drag that left the design size untouched, which would make the reopen
        // rounds pass without proving anything.
        ASSERT_NE (closed.getHeight(), 621);
        for (int round = 0; round < 10; ++round)
        {
            editor.reset();
            open();
            ASSERT_EQ (editor->getBounds(), closed) << "round " << round;
        }
        editor.reset();
    }
}

TEST_F (LeaderEditor, aStoredScaleOutsideItsLimitsIsClampedAndWrittenBack)
{
    // A stored 5.0 is clamped to 2.0 and opens at 1000 x 1242; a stored 0.1 is clamped to 0.75 and
    // opens at 375 x 465. Either way the clamped value replaces the bad one in the tree.
    for (auto [stored, clamped, width, height] : { std::tuple { 5.0, 2.0, 1000, 1242 }, { 0.1, 0.75, 375, 465 } })
    {
        // Set before open() so the new editor reads the out-of-range value while it is being
        // built.
        parameters().getValueTreeState().state.setProperty ("scale_fac_id", stored, nullptr);
        open();
        EXPECT_EQ (editor->getWidth(), width);
        EXPECT_EQ (editor->getHeight(), height);
        EXPECT_DOUBLE_EQ (storedScale(), clamped);
        editor.reset();
    }
}

//==============================================================================
TEST_F (LeaderEditor, aScanShowsItsProgressOverEverythingAndCancelClosesIt)
{
    open();
    auto& scanner = dialogs().getScannerDialog();
    ASSERT_FALSE (scanner.isVisible());

    // Starting a scan shows the scanner dialog and turns on the overlay that sits above every
    // other part of the editor.
    editor->scanStarted();
    EXPECT_TRUE (scanner.isVisible());
    EXPECT_TRUE (dialogs().isOverlayActive());
    bool self = false, children = false;
    // getInterceptsMouseClicks fills both flags through its reference parameters; only the
    // overlay's own flag is checked here.
    dialogs().getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self) << "the overlay takes the clicks";
    // Each progress call overwrites the format name and the fraction, so the dialog shows only the
    // latest; at 1.0 it still stays up until scanFinished.
    for (auto [format, progress] : { std::pair { "VST", 0.25f }, { "VST3", 0.5f }, { "VST3", 1.0f } })
    {
        editor->scanProgress (format, progress);
        EXPECT_EQ (scanner.getFormatName(), format);
        EXPECT_FLOAT_EQ (scanner.getProgress(), progress);
    }
    editor->scanFinished();
    EXPECT_FALSE (scanner.isVisible());
    EXPECT_FALSE (dialogs().isOverlayActive());
    // Finishing clears onCancel, so the dialog carries no cancel action from a scan that has
    // already ended.
    EXPECT_EQ (scanner.onCancel, nullptr);

    // Cancel when no scan of this instance runs only closes the dialog.
    editor->scanStarted();
    // A fresh scanStarted installs onCancel again, and that is what the cancel button's click is
    // meant to reach.
    ASSERT_NE (scanner.onCancel, nullptr);
    scanner.getCancelButton().triggerClick();
    // The visibility checks come after posted messages are drained, so a close that the click
    // posts instead of doing at once is still seen.
    KorvelTest::runPostedMessages();
    EXPECT_FALSE (scanner.isVisible());
    EXPECT_FALSE (dialogs().isOverlayActive());
}

TEST_F (LeaderEditor, aScanTheEngineStartsShowsTheScannerDialog)
{
    open();
    // The first search path is emptied and the second points at the directory holding the built
    // gain fixture, so the scan has exactly one known folder to go through.
    modules().setSearchPath (0, juce::FileSearchPath());
    modules().setSearchPath (1, juce::FileSearchPath (juce::File (KorvelTest::Built::fixtureGainVst3).getParentDirectory().getFullPathName()));
    bool shown = false;
    // Latches true the first time the dialog becomes visible; without the latch a scan that
    // finishes and hides the dialog between two pumps would never be noticed.
    struct Watch : juce::ComponentListener
    {
        bool* shown;
        void componentVisibilityChanged (juce::Component& c) override { *shown = *shown || c.isVisible(); }
    } watch;
    watch.shown = &shown;
    dialogs().getScannerDialog().addComponentListener (&watch);
    modules().scanForNewPlugins();
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return shown; }));
    // Waits for the scan to end and the dialog to close, so the fixture is never torn down while a
    // scan is still running.
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return ! modules().isScanning() && ! dialogs().getScannerDialog().isVisible(); }));
    // watch is a local that dies at the end of the test while the dialog lives on with the editor,
    // so it must be detached here.
    dialogs().getScannerDialog().removeComponentListener (&watch);
}

// A tip showing as a dialog comes up goes at once, and none of a control the overlay covers
// shows while the dialog is up, though the pointer rests on that control.
TEST_F (LeaderEditor, aDialogTakesDownTheTooltipAndShowsNoneOfTheControlsItCovers)
{
    KORVEL_NEEDS_DISPLAY();
    open();
    // Checked before any window is shown, because an empty tip counted as visible would let the
    // first real tip skip its delay.
    EXPECT_FALSE (view().tooltipWindow.isVisible()) << "an empty tip counted as showing lets the first real one come without its delay";
    ControlTest::Window window (*editor, 500, 621);
    ASSERT_TRUE (window.show());
    // The framework shows no tips for a process whose window has not got the focus yet.
    ASSERT_TRUE (ControlTest::pumpUntil ([] { return juce::Process::isForegroundProcess(); }));
    auto& button = view().browserButton;
    auto& tips = view().tooltipWindow;
    const auto tip = button.getTooltip();
    ASSERT_TRUE (tip.isNotEmpty());
    // The centre of the browser button in editor coordinates, which is where the pointer rests for
    // every round below.
    const auto overButton = editor->getLocalArea (&button, button.getLocalBounds()).getCentre();

    // The framework shows no tip while the pointer, where it really is, lies where the mouse was
    // last pressed (an earlier test may have left both on one point): a press on the bare view
    // away from the pointer.
    const juce::Point<int> bare[] { { 480, 300 }, { 480, 320 } };
    const auto pointer = juce::Desktop::getMousePosition();
    // If the first bare point already maps to where the real pointer is, the second one is used,
    // so the press always lands away from the pointer.
    window.click (editor->localPointToGlobal (bare[0]) == pointer ? bare[1] : bare[0]);
    window.moveMouse (overButton);
    // Each row names a dialog, how to raise it and how to close it: the scanner goes with
    // scanStarted and scanFinished, the text dialog with groupError and serverStarted. The unary
    // plus turns each capture-less lambda into a plain function pointer, so both rows share one
    // tuple type.
    for (const auto& [name, show, hide] : { std::tuple { "scanner", +[] (Leader::KorvelAudioProcessorEditor& e) { e.scanStarted(); },
                                                          +[] (Leader::KorvelAudioProcessorEditor& e) { e.scanFinished(); } },
                                            { "message", +[] (Leader::KorvelAudioProcessorEditor& e) { e.groupError ("No group"); },
                                              +[] (Leader::KorvelAudioProcessorEditor& e) { e.serverStarted(); } } })
    {
        SCOPED_TRACE (name);
        // Each round starts only once the tip of the button under the pointer is actually showing,
        // so raising the dialog has a tip to take down.
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return tips.isVisible(); })) << "the tip of the control under the pointer";
        show (*editor);
        ASSERT_TRUE (dialogs().isOverlayActive());
        EXPECT_FALSE (tips.isVisible()) << "the tip went as the dialog came up";
        // While the overlay is up the tooltip window returns an empty tip for the covered button,
        // even though the pointer still rests on it.
        EXPECT_EQ (tips.getTipFor (button), "") << "no tip of a covered control";
        hide (*editor);
        ASSERT_FALSE (dialogs().isOverlayActive());
        EXPECT_EQ (tips.getTipFor (button), tip);
        // Moves the pointer by one pixel, so the next round begins from a fresh mouse move over
        // the same button.
        window.moveMouse (overButton.translated (1, 0));
    }
}

TEST_F (LeaderEditor, aServerErrorsCancelStopsTheRetryAndAGroupErrorsOnlyClosesTheDialog)
{
    // The Leader's own first start must have finished: its outcome stops the retry timer and
    // closes the dialogs this test drives.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return leader->getServer().getEntry().id == 1 && ! leader->getLink().isStarting(); }));
    open();
    auto& text = dialogs().getTextDialog();
    auto& retry = leader->getRetry();
    int cancels = 0;
    // Counts how many times cancelling reaches the retry; it captures a local by reference and is
    // cleared at the end of the test.
    retry.cancelCallback = [&cancels] { ++cancels; };

    // The timer is started by hand so the test can see whether a Cancel click stops it.
    retry.startTimer (LeaderLink::retryIntervalMs);
    editor->serverError ("Could not bind server. Retrying...");
    EXPECT_TRUE (text.isVisible());
    EXPECT_EQ (text.getMessage(), "Could not bind server. Retrying...");
    EXPECT_EQ (text.getButton().getButtonText(), "Cancel");
    EXPECT_TRUE (dialogs().isOverlayActive());
    // On the server error dialog the Cancel click both closes the dialog and stops the retry, and
    // the callback runs exactly once.
    text.getButton().triggerClick();
    KorvelTest::runPostedMessages();
    EXPECT_FALSE (text.isVisible());
    EXPECT_FALSE (dialogs().isOverlayActive());
    EXPECT_FALSE (retry.isTimerRunning());
    EXPECT_EQ (cancels, 1);

    retry.startTimer (LeaderLink::retryIntervalMs);
    // The group error uses the same text dialog, but its button only closes it: the timer keeps
    // running and the count stays at 1.
    editor->groupError ("Group B is already used by another Leader.");
    EXPECT_TRUE (text.isVisible());
    text.getButton().triggerClick();
    KorvelTest::runPostedMessages();
    EXPECT_FALSE (text.isVisible());
    EXPECT_TRUE (retry.isTimerRunning()) << "a refused group stops no retry";
    EXPECT_EQ (cancels, 1);
    // Stopped here so the timer cannot fire into the rest of the test.
    retry.stopTimer();

    // A second message replaces the first; a server start closes it.
    editor->groupError ("first");
    // There is a single text dialog, so the second message replaces the first instead of stacking
    // on top of it.
    editor->serverError ("second");
    EXPECT_EQ (text.getMessage(), "second");
    editor->serverStarted();
    EXPECT_FALSE (text.isVisible());
    EXPECT_FALSE (dialogs().isOverlayActive());
    // Cleared because the callback captures cancels, a local of this test, by reference.
    retry.cancelCallback = nullptr;
}

//==============================================================================
TEST_F (LeaderEditor, theSlotsStackAsTheModulesComeWithTheAddButtonAndTheGroupSizedToThem)
{
    // For one module count: where the add button must end up, whether it shows, and how tall the
    // slot group must be.
    struct Case
    {
        int modules;
        juce::Rectangle<int> addButton;
        bool addVisible;
        int groupHeight;
    };
    // Slots start at y 75 and step by 48 (40 high plus an 8 gap). With 3 modules the last slot
    // ends at 75 + 96 + 40 = 211, the add button sits 12 lower at 223, and the group is 223 + 39 +
    // 40 = 302 tall. With none, the wide button is centred at (500 - 116) / 2 = 192 and the group
    // is 157. With ten the button is hidden and the group ends at its bottom, 598.
    const Case cases[] = {
        { 0, { 192, 78, 116, 39 }, true, 78 + 39 + 40 },
        { 3, { 231, 223, 39, 39 }, true, 302 },
        { 10, { 231, 75 + 9 * 48 + 40 + 12, 39, 39 }, false, 75 + 9 * 48 + 40 + 12 + 39 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.modules);
        // Removal runs from the last index down, so the indices still to be removed never shift.
        for (int i = modules().getNumModules() - 1; i >= 0; --i)
            modules().removeModule (i);
        addModules (c.modules);
        open();
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));
        EXPECT_EQ (view().moduleCount, c.modules);
        // The view always holds ten slot components; only the first `modules` of them are visible.
        for (int i = 0; i < 10; ++i)
        {
            auto* slot = view().slots[i];
            EXPECT_EQ (slot->isVisible(), i < c.modules) << i;
            if (i < c.modules)
                EXPECT_EQ (slot->getBounds(), juce::Rectangle<int> (24, 75 + 48 * i, 452, 40)) << i;
        }
        EXPECT_EQ (view().addButton.getBounds(), c.addButton);
        EXPECT_EQ (view().addButton.isVisible(), c.addVisible);
        EXPECT_EQ (view().slotGroup.getWidth(), 500);
        EXPECT_EQ (view().slotGroup.getHeight(), c.groupHeight);
        // The viewport keeps the same bounds whatever the count; a group taller than 501, such as
        // 598 at ten modules, scrolls inside it.
        EXPECT_EQ (view().slotViewport.getBounds(), juce::Rectangle<int> (0, 59, 500, 501));

        if (c.modules == 0)
        {
            // Leaving the wide add button does not narrow it without modules.
            view().mouseExit (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0, 0, 0, 0, 0,
                                                &view().addButton, &view().addButton, juce::Time(), {}, juce::Time(), 1, false));
            ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));
            EXPECT_EQ (view().addButton.getWidth(), 116);
        }
        editor.reset();
    }
}

TEST_F (LeaderEditor, theParallelMenuParameterExpandsItsSlotAndMovesTheLaterOnesDown)
{
    addModules (3);
    open();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));
    // Checks that the second module's parameter prefix really is B before the test drives B's
    // parameters.
    const auto letter = modules().getParamPrefix (1);
    ASSERT_EQ (letter, "B");

    // The expanded slot becomes 80 high, so the next slot moves to 123 + 80 + 8 = 211 and the add
    // button to 211 + 40 + 12 = 263.
    parameters().setValue ("B_parallel_menu", 1.0f);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled() && view().slots[1]->getHeight() == 80; }));
    EXPECT_EQ (view().slots[0]->getBounds(), juce::Rectangle<int> (24, 75, 452, 40));
    EXPECT_EQ (view().slots[1]->getBounds(), juce::Rectangle<int> (24, 123, 452, 80));
    EXPECT_EQ (view().slots[2]->getBounds(), juce::Rectangle<int> (24, 211, 452, 40));
    EXPECT_EQ (view().addButton.getY(), 211 + 40 + 12);
    EXPECT_TRUE (view().slots[1]->drySlider.isVisible());

    parameters().setValue ("B_parallel_menu", 0.0f);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled() && view().slots[1]->getHeight() == 40; }));
    // Collapsed again, the third slot returns to 123 + 40 + 8 = 171.
    EXPECT_EQ (view().slots[2]->getY(), 171);
}

TEST_F (LeaderEditor, eitherBypassSetFromTheAudioThreadDimsTheSlotsWithoutAllocatingThere)
{
    addModules (2);
    open();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));
    bool expanded = false;
    for (const char* id : { "individual_bypass", "bypass_param" })
    {
        SCOPED_TRACE (id);
        // The second slot is moving while the bypass arrives: its move must end dimmed too.
        expanded = ! expanded;
        parameters().setValue ("B_parallel_menu", expanded ? 1.0f : 0.0f);
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return view().slots[1]->animator.isAnimating (view().slots[1]); }));
        long allocations = -1;
        const juce::String identifier (id);
        // A separate thread stands in for the audio thread that calls the view's parameter
        // listener.
        std::thread audio ([&]
        {
            auto* parameter = parameters().getParameter (id);
            // The first notification runs before counting starts, so allocations the host side
            // makes on its first use are not charged to the view.
            parameter->setValueNotifyingHost (1.0f); // warms the host's side up
            // Only view().parameterChanged runs inside the counted scope, and it must make zero
            // allocations.
            KorvelTest::ScopedAllocationCount count;
            view().parameterChanged (identifier, 1.0f);
            allocations = count.count();
        });
        audio.join();
        EXPECT_EQ (allocations, 0);
        // A dimmed slot has alpha 0.5; the wait also requires settled(), so the slot that was
        // gliding has to end dimmed as well.
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled() && std::abs (view().slots[0]->getAlpha() - 0.5f) < 0.01f; }));
        for (auto* slot : view().slots)
        {
            // The check covers all ten slots, hidden ones included, and each must also be
            // disabled.
            EXPECT_NEAR (slot->getAlpha(), 0.5f, 0.01f);
            EXPECT_FALSE (slot->isEnabled());
        }

        // The bypass is cleared from another thread too, and the slots brighten back to alpha 1.0
        // on the message thread.
        std::thread back ([&] { parameters().getParameter (id)->setValueNotifyingHost (0.0f); });
        back.join();
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return view().slots[0]->getAlpha() == 1.0f; }));
        for (auto* slot : view().slots)
            EXPECT_TRUE (slot->isEnabled());
    }
}

TEST_F (LeaderEditor, slotsNumberFromOneWithTwoDigitsAndShowTheModulesName)
{
    // numberText takes a zero-based index, adds one and pads to two digits: 0 gives "01", 8 gives
    // "09", 9 gives "10".
    EXPECT_EQ (View::ModuleSlot::numberText (0), "01");
    EXPECT_EQ (View::ModuleSlot::numberText (8), "09");
    EXPECT_EQ (View::ModuleSlot::numberText (9), "10");

    addModules (1);
    open();
    auto& slot = *view().slots[0];
    ASSERT_TRUE (slot.showsModule());
    EXPECT_EQ (slot.info[1].toString(), gain.descriptiveName);

    // Power on draws the number and name in white; off in the off colour.
    const auto textPixels = [&] (juce::Colour colour)
    {
        const auto image = slot.createComponentSnapshot (slot.getLocalBounds(), true, 1.0f);
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 23; x < 23 + 243; ++x)
                n += ControlTest::near (image.getPixelAt (x, y), colour, 8) ? 1 : 0;
        return n;
    };
    parameters().setValue ("A_power", 0.0f);
    // Waits until the button is both off and attached, so the snapshot is taken after the
    // parameter has reached the slot.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! slot.powerButton.getToggleState() && slot.powerButton.isAttached(); }));
    // Requiring more than 20 pixels keeps a few stray antialiased pixels from passing as drawn
    // text.
    EXPECT_GT (textPixels (Theme::slotTextOff), 20);
    EXPECT_EQ (textPixels (juce::Colours::white), 0);
    parameters().setValue ("A_power", 1.0f);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return slot.powerButton.getToggleState(); }));
    EXPECT_GT (textPixels (juce::Colours::white), 20);
}

TEST_F (LeaderEditor, startingToDragTheDrySliderSwitchesParallelOn)
{
    addModules (1);
    open();
    auto& slot = *view().slots[0];
    // Waits for the attachment first; before it exists, a change to the toggle would never reach
    // the A_parallel parameter.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return slot.parallelButton.isAttached(); }));
    ASSERT_FALSE (slot.parallelButton.getToggleState());
    // Starting a drag on the dry slider turns the parallel button on, and through its attachment
    // A_parallel becomes 1.0.
    slot.drySlider.onDragStart();
    EXPECT_TRUE (slot.parallelButton.getToggleState());
    EXPECT_EQ (parameters().getValue ("A_parallel"), 1.0f);
}

TEST_F (LeaderEditor, theMacroStripSlidesOpenAndShut)
{
    open();
    auto& strip = view().macroControls;
    // Shut, the strip is 15 high with its bottom at 560, the viewport's bottom (59 + 501); opened,
    // it is 70 high from 490 and still ends at 560.
    EXPECT_EQ (strip.getBounds(), juce::Rectangle<int> (0, 545, 500, 15));
    // The toggle is on while the strip is shut; a click turns it off and opens the strip.
    EXPECT_TRUE (strip.toggle.getToggleState());
    EXPECT_EQ (strip.sliders.size(), 5);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ (strip.sliders[n]->getName(), "M" + juce::String (n + 1));

    const auto started = juce::Time::getMillisecondCounterHiRes();
    strip.toggle.triggerClick();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return strip.stripAnimator.isAnimating (&strip); }));
    EXPECT_FALSE (strip.toggle.getToggleState());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! strip.stripAnimator.isAnimating (&strip); }));
    // The slide takes at least 250 ms, with 20 ms allowed for timer jitter.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 250.0 - 20.0);
    EXPECT_EQ (strip.getBounds(), juce::Rectangle<int> (0, 490, 500, 70));
    EXPECT_EQ (strip.sliders[2]->getBounds(), juce::Rectangle<int> (226, 23, 90, 48));

    strip.toggle.triggerClick();
    // Closing is complete only once the animator has stopped and the strip is back at y 545.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! strip.stripAnimator.isAnimating (&strip) && strip.getY() == 545; }));
    EXPECT_EQ (strip.getBounds(), juce::Rectangle<int> (0, 545, 500, 15));
}

TEST_F (LeaderEditor, theGroupBoxListsTheGroupsWithTheirLeadersAndUnlinksOnce)
{
    // Counts each unlink request the module manager passes on to its listeners.
    struct Unlinks : ModuleManager::Listener
    {
        int count = 0;
        void unlinkFollowersRequested() override { ++count; }
    } unlinks;
    modules().addListener (&unlinks);

    // The Leader enters itself in the lowest free group shortly after it is made: once it has,
    // the box shows that group, whenever the editor opened.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return leader->getServer().getEntry().id == 1; }));
    open();
    auto& box = view().groupBox;
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return box.getSelectedId() == 1; }));
    // A host that holds its message thread (loading a project) stops the refreshes past the
    // registry's expiry: the list still shows this Leader beside its own group.
    std::this_thread::sleep_for (std::chrono::seconds (Net::Broadcast::staleSeconds + 1));
    box.showPopup();
    // Sixteen items: the unlink entry first, then groups A to O. An item 1 that differs from plain
    // "Group A" means the Leader's own name is shown with it.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return box.getNumItems() == 16 && box.getItemText (1) != "Group A"; }))
        << box.getNumItems() << " items, the first group's: " << box.getItemText (1) << "; the registry holds "
        << Net::Broadcast().getEntries().size() << " entries, the Leader's own is group " << leader->getServer().getEntry().id;
    EXPECT_EQ (box.getItemText (0), "Unlink Followers");
    // The unlink entry has id 17, one past the fifteen group ids, so choosing it never selects a
    // group.
    EXPECT_EQ (box.getItemId (0), 17);
    EXPECT_TRUE (box.getItemText (1).startsWith ("Group A: ")) << box.getItemText (1);
    for (int g = 2; g <= 15; ++g)
        EXPECT_EQ (box.getItemText (g), "Group " + juce::String::charToString ((juce::juce_wchar) (g + 64)));
    box.hidePopup();

    // Choosing 17 asks once for an unlink, and the box falls back to the Leader's group.
    box.setSelectedId (17, juce::sendNotificationSync);
    KorvelTest::runPostedMessages();
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return unlinks.count == 1; }));
    EXPECT_EQ (box.getSelectedId(), 1) << "back to the Leader's group";
    // After a second drain the count must still be 1, so the fall back to group 1 asks for no
    // unlink of its own.
    KorvelTest::runPostedMessages();
    EXPECT_EQ (unlinks.count, 1);

    // A registered Leader: its name shows beside its group in the list.
    leader->startServer (2, "Drums", true);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return box.getSelectedId() == 2; }));
    // Refilled from the registry: group B now carries the name, and group A has become plain.
    box.refreshItems (Net::Broadcast().getEntries());
    EXPECT_EQ (box.getItemText (2), "Group B: Drums");
    EXPECT_EQ (box.getItemText (1), "Group A");
    box.setSelectedId (17, juce::sendNotificationSync);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return unlinks.count == 2 && box.getSelectedId() == 2; }));
    modules().removeListener (&unlinks);
}

TEST_F (LeaderEditor, renamingTakesTheTextOnReturn)
{
    struct Names : ModuleManager::Listener
    {
        juce::StringArray names;
        void nameChanged (juce::String name) override { names.add (name); }
    } names;
    open();
    // Messages posted while the editor opens are delivered before the listener attaches, so they
    // add nothing to names.
    KorvelTest::runPostedMessages();
    modules().addListener (&names);
    auto& field = view().nameEditor;
    // The field stays read-only until the rename button unlocks it.
    EXPECT_EQ (field.getText(), "Default");
    EXPECT_TRUE (field.isReadOnly());

    view().renameButton.onClick();
    EXPECT_FALSE (field.isReadOnly());
    field.setText ("Vocals", false);
    // Return commits the text to the module manager and locks the field again.
    field.onReturnKey();
    KorvelTest::runPostedMessages();
    EXPECT_EQ (modules().getName(), "Vocals");
    EXPECT_TRUE (field.isReadOnly());
    EXPECT_TRUE (names.names.contains ("Vocals"));
    modules().removeListener (&names);
}

TEST_F (LeaderEditor, aRestoredStateWhoseListNameIsEmptyShowsDefault)
{
    open();
    KorvelTest::runPostedMessages();
    struct Case { const char* saved; const char* shown; };
    // An empty saved name must show Default, even right after a round that restored Bass.
    for (const auto& c : { Case { "", "Default" }, Case { "Bass", "Bass" }, Case { "", "Default" } })
    {
        SCOPED_TRACE (c.saved);
        modules().setName (c.saved);
        KorvelTest::runPostedMessages();
        juce::MemoryBlock saved;
        leader->getStateInformation (saved);
        saved = KorvelTest::withoutRegistration (saved);
        // A different name is set and the field must show it first, so the restore below has to
        // change what is visible.
        modules().setName ("Something else");
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return view().nameEditor.getText() == "Something else"; }));

        leader->setStateInformation (saved.getData(), (int) saved.getSize());
        EXPECT_TRUE (ControlTest::pumpUntil ([&] { return view().nameEditor.getText() == c.shown; }))
            << view().nameEditor.getText();
    }
}

//==============================================================================
// Through the pointer on a real display.
TEST_F (LeaderEditor, hoveringASlotShowsItsPowerSwitchAndCrossAndDraggingReordersTheModel)
{
    KORVEL_NEEDS_DISPLAY();
    addModules (3);
    open();
    ControlTest::Window window (*editor, 500, 621);
    ASSERT_TRUE (window.show());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));

    auto* first = view().slots[0];
    // Maps a slot and an x offset into window coordinates at the slot's vertical middle: slot 0 at
    // x 150 gives (174, 59 + 75 + 20) = (174, 154).
    const auto inSlot = [&] (int i, int x) { return juce::Point<int> (24 + x, 59 + 75 + 48 * i + 20); };
    window.moveMouse (inSlot (0, 150));
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return first->powerButton.isVisible(); }));
    EXPECT_TRUE (first->removeButton.isVisible());
    window.moveMouseAway();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! first->powerButton.isVisible(); }));
    EXPECT_FALSE (first->removeButton.isVisible());

    const auto letters = [&] { return modules().getParamPrefix (0) + modules().getParamPrefix (1) + modules().getParamPrefix (2); };
    ASSERT_EQ (letters(), "ABC");
    window.moveMouse (inSlot (0, 150));
    window.mouse (inSlot (0, 150), true);
    // The drag goes down in 8-pixel steps to 104; passing two slot pitches of 48 moves A behind B
    // and C while the button is still held.
    for (int dy = 8; dy <= 110; dy += 8)
        window.mouse (inSlot (0, 150).translated (0, dy), true);
    EXPECT_EQ (letters(), "BCA") << "the model reorders while the slot is dragged";
    window.mouse (inSlot (0, 150).translated (0, 110), false);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));
    // The dragged slot object keeps its identity, now at index 2 and y 75 + 2 * 48 = 171.
    EXPECT_EQ (first->index, 2);
    EXPECT_EQ (first->getBounds(), juce::Rectangle<int> (24, 171, 452, 40)) << "it glides into position 2";
    EXPECT_EQ (view().slots[2], first);
    EXPECT_EQ (first->getWindow(), nullptr) << "a drag is no click";

    // A press and release 1 pixel apart is a click.
    window.mouse (inSlot (2, 150), true);
    window.mouse (inSlot (2, 151), false);
    EXPECT_TRUE (first->hasVisibleWindow());

    // A shift-click opens every module's window, and hides them all while one shows.
    first->hideWindow();
    // Shift is set in the global modifier state for the press and release and then restored, since
    // events read the modifiers from there as well as from their own argument.
    const auto shiftClick = [&] (int slot)
    {
        // Events carry the keyboard's modifiers as the peer last heard of them.
        const auto kept = juce::ModifierKeys::currentModifiers;
        juce::ModifierKeys::currentModifiers = kept.withFlags (juce::ModifierKeys::shiftModifier);
        window.mouse (inSlot (slot, 150), true, juce::ModifierKeys::shiftModifier);
        window.mouse (inSlot (slot, 150), false, juce::ModifierKeys::shiftModifier);
        juce::ModifierKeys::currentModifiers = kept;
    };
    // One character for each of the first four slots: o when the slot's window is visible, -
    // otherwise; slot 3 holds no module here.
    const auto shown = [&]
    {
        juce::String result;
        for (int i = 0; i < 4; ++i)
            result << (view().slots[i]->hasVisibleWindow() ? "o" : "-");
        return result;
    };
    // The shift-click shows all three windows and must reuse this window rather than build a new
    // one.
    auto* kept = first->getWindow();
    shiftClick (0);
    EXPECT_EQ (shown(), "ooo-");
    EXPECT_EQ (first->getWindow(), kept) << "the window first made is shown again";
    view().slots[1]->hideWindow();
    view().slots[2]->hideWindow();
    // When any window is showing, a shift-click hides them all instead of showing them.
    shiftClick (1);
    EXPECT_EQ (shown(), "----") << "one was shown";
    shiftClick (2);
    EXPECT_EQ (shown(), "ooo-");
}

namespace
{
// Counts the top-level desktop components that are plug-in windows, whichever test created them.
int pluginWindowsOnTheDesktop()
{
    int count = 0;
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        count += dynamic_cast<ExternalPluginWindow*> (juce::Desktop::getInstance().getComponent (i)) != nullptr ? 1 : 0;
    return count;
}
} // namespace

TEST_F (LeaderEditor, aSlotsWindowHidesOnEscapeShowsAgainAsItWasAndItsLearnOpensTheMacroTable)
{
    KORVEL_NEEDS_DISPLAY();
    juce::String error;
    // A null lock comes back with the reason written into error.
    auto lock = KorvelTest::ScreenLock::acquire (error);
    ASSERT_NE (lock, nullptr) << error;
    addModules (2);
    open();
    auto* slot = view().slots[1];
    slot->openWindow();
    auto* window = slot->getWindow();
    ASSERT_NE (window, nullptr);
    // The title is the plug-in's name followed by the slot's number, 2 for index 1.
    EXPECT_EQ (window->getName(), "Fixture Gain - 2");
    EXPECT_TRUE (window->isVisible());
    EXPECT_FALSE (window->isAlwaysOnTop()) << "above the host's window only, never above the host's own dialogs";
    EXPECT_TRUE (window->getLearnButton()->isVisible());
    EXPECT_NE (window->getContentComponent(), nullptr) << "the plug-in's own editor";

    // Escape sent through the window's peer hides it; opening again brings back the same window
    // object.
    window->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_FALSE (slot->hasVisibleWindow());
    slot->openWindow();
    EXPECT_EQ (slot->getWindow(), window);
    EXPECT_TRUE (window->isVisible());

    ASSERT_FALSE (view().macroTable.isVisible());
    window->getLearnButton()->triggerClick();
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return view().macroTable.isVisible(); }));

    // The first free row learns for that module, and takes the first parameter the user moves.
    const int letter = 'A' + 1;
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return modules().getMacroLearnRow() == 0; }));
    // Learning takes row 0 for module B; the third member stays -1 until a parameter is moved.
    EXPECT_EQ (modules().getMacroMappings()[0], (MacroMappingRow { -1, letter, -1 }));
    auto* parameter = modules().getInstance (1)->getParameters()[0];
    // A full begin, set and end gesture on the module's first parameter, the way a user's move
    // arrives.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (0.25f);
    parameter->endChangeGesture();
    // The third member becomes 0, the index of the parameter that moved, and learning then ends
    // with row -1.
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return modules().getMacroMappings()[0] == MacroMappingRow { -1, letter, 0 }; }))
        << modules().getMacroMappings()[0].pluginInstance << " " << modules().getMacroMappings()[0].pluginParameter;
    EXPECT_EQ (modules().getMacroLearnRow(), -1);
}

TEST_F (LeaderEditor, noPluginWindowOutlivesItsModuleTheModulesRestoreOrTheEditor)
{
    KORVEL_NEEDS_DISPLAY();
    juce::String error;
    auto lock = KorvelTest::ScreenLock::acquire (error);
    ASSERT_NE (lock, nullptr) << error;
    // Windows left behind by other tests are counted first and subtracted from every check below.
    const int before = pluginWindowsOnTheDesktop();
    addModules (3);
    open();
    const auto openAll = [&]
    {
        for (auto* slot : view().slots)
            if (slot->showsModule())
                slot->openWindow();
    };
    openAll();
    EXPECT_EQ (pluginWindowsOnTheDesktop(), before + 3);
    // Removing a module closes its window as well.
    ASSERT_TRUE (modules().removeModule (1));
    EXPECT_EQ (pluginWindowsOnTheDesktop(), before + 2);
    // Restoring the module tree from a copy of itself rebuilds every module and closes every
    // window.
    modules().setState (modules().getModuleTree().createCopy());
    EXPECT_EQ (pluginWindowsOnTheDesktop(), before);
    openAll();
    EXPECT_EQ (pluginWindowsOnTheDesktop(), before + 2);
    // Destroying the editor closes the windows that were reopened afterwards.
    editor.reset();
    EXPECT_EQ (pluginWindowsOnTheDesktop(), before);
}

TEST_F (LeaderEditor, escapeOrAClickBesideTheOpenPageGoesBackToTheSlots)
{
    KORVEL_NEEDS_DISPLAY();
    addModules (2);
    open();
    ControlTest::Window window (*editor, 500, 621);
    ASSERT_TRUE (window.show());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));

    // Points 16 pixels inside the top-left corners of the browser and macro buttons, and a spot
    // beside the macro table.
    const juce::Point<int> browserButton (99 + 16, 574 + 16), macroButton (367 + 16, 574 + 16), besideTheTable (20, 300);
    struct Case { const char* name; juce::Point<int> opener; bool byEscape; };
    const Case cases[] { { "Escape in the browser's search field", browserButton, true },
                         { "Escape over the macro table", macroButton, true },
                         { "a click beside the macro table", macroButton, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        window.click (c.opener);
        auto& page = c.opener == browserButton ? (juce::Component&) view().moduleBrowser : view().macroTable;
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return page.isShowing() && ! view().slotGroup.isVisible(); }));
        if (&page == &view().moduleBrowser)
            EXPECT_TRUE (view().moduleBrowser.searchField.hasKeyboardFocus (false));
        if (c.byEscape)
        {
            // pressKey returns false because the page closes without consuming Escape.
            EXPECT_FALSE (window.pressKey (juce::KeyPress (juce::KeyPress::escapeKey))) << "the key is passed on";
        }
        else
        {
            // The point beside the table must hit the opacity layer, so the click lands on it and
            // not on anything underneath.
            ASSERT_EQ (view().getComponentAt (besideTheTable), &view().opacityLayer);
            window.click (besideTheTable);
        }
        EXPECT_FALSE (page.isVisible());
        EXPECT_FALSE (view().opacityLayer.isVisible());
        EXPECT_FALSE (view().backButton.isVisible());
        EXPECT_TRUE (view().slotGroup.isVisible());
        EXPECT_TRUE (view().slots[0]->isShowing() && view().slots[1]->isShowing());
        EXPECT_TRUE (view().addButton.isShowing());
        EXPECT_TRUE (view().nameEditor.isShowing());
        EXPECT_TRUE (view().macroControls.isShowing()) << "the macro strip shows again";
        EXPECT_FALSE (view().browserButton.toggled || view().macroButton.toggled);
    }
}

TEST_F (LeaderEditor, aDropLandsInTheSameSlotAtEveryScale)
{
    KORVEL_NEEDS_DISPLAY();
    addModules (3);
    open();
    editor->setSize (1000, 1242);
    ControlTest::Window window (*editor, 1000, 1242);
    ASSERT_TRUE (window.show());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));

    const auto letters = [&] { return modules().getParamPrefix (0) + modules().getParamPrefix (1) + modules().getParamPrefix (2); };
    // In window pixels at scale 2: the first slot's middle, then down past the second slot's top.
    const juce::Point<int> start (2 * (24 + 150), 2 * (59 + 75 + 20));
    window.moveMouse (start);
    window.mouse (start, true);
    // 120 window pixels are 60 design pixels, past the second slot's top, so A lands after B
    // whatever the scale.
    for (int dy = 10; dy <= 2 * 60; dy += 10)
        window.mouse (start.translated (0, dy), true);
    window.mouse (start.translated (0, 2 * 60), false);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); }));
    EXPECT_EQ (letters(), "BAC") << "60 design pixels down is one slot down, whatever the scale";
}

TEST_F (LeaderEditor, aShownSlotsMetersMoveWithTheAudioOfARealPlugin)
{
    KORVEL_NEEDS_DISPLAY();
    const juce::File compressor ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
    if (! compressor.existsAsFile())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VSTPluginFormat().findAllTypesForFile (found, compressor.getFullPathName());
    ASSERT_FALSE (found.isEmpty());
    // The description is cached so addModule can find the plug-in by its unique id.
    Sondrak::saveCachedPlugins ({ *found[0] });
    ASSERT_TRUE (modules().addModule (0, found[0]->uniqueId));
    open();
    ControlTest::Window window (*editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto& slot = *view().slots[0];
    ASSERT_TRUE (slot.isShowing());

    const auto barPixels = [&]
    {
        // Counts the peak meter's pixels within 4 of the bar colour.
        const auto image = slot.peakMeter.createComponentSnapshot (slot.peakMeter.getLocalBounds(), true, 1.0f);
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += ControlTest::near (image.getPixelAt (x, y), juce::Colour (PeakMeter::barArgb), 4) ? 1 : 0;
        return n;
    };
    EXPECT_EQ (barPixels(), 0) << "silence shows no bar";

    // The host's audio on its own thread, loud noise until the bar shows.
    std::atomic<bool> stop { false }, loud { true };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        // A fixed seed gives repeatable noise between -0.5 and 0.5.
        juce::Random random (7);
        while (! stop)
        {
            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < 256; ++s)
                    buffer.setSample (c, s, loud ? random.nextFloat() - 0.5f : 0.0f);
            leader->processBlock (buffer, midi);
            // Blocks of 256 samples fed every 5 ms or so keep the meter fed without spinning the
            // core.
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return barPixels() > 20; }));
    EXPECT_GT (modules().getMeter (0)->getLevel(), 0.0f);
    // While loud is false the same loop feeds zeros, and the bar must fall back to nothing.
    loud = false;
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return barPixels() == 0; })) << "the bar falls back with silence";
    stop = true;
    audio.join();
}

TEST_F (LeaderEditor, aPluginChosenInTheBrowserIsAppendedSwitchedOnOrReplacesTheSlotItWasOpenedFor)
{
    addModules (2);
    open();
    // Opened for no slot, so the plug-in chosen is appended to the list.
    view().showBrowser (-1);
    EXPECT_TRUE (view().moduleBrowser.isVisible());
    EXPECT_FALSE (view().slotGroup.isVisible());
    // C's power is set off before module C exists; it coming back on proves a new module is
    // switched on when added.
    parameters().setValue ("C_power", 0.0f);
    view().moduleBrowser.onPluginChosen (gain);
    EXPECT_EQ (modules().getNumModules(), 3);
    EXPECT_EQ (modules().getParamPrefix (2), "C");
    EXPECT_EQ (parameters().getValue ("C_power"), 1.0f) << "a new module starts switched on";
    EXPECT_FALSE (view().moduleBrowser.isVisible()) << "back to the slots";
    EXPECT_TRUE (view().slots[2]->isVisible());

    // The replace button opens it for its own slot; the module keeps its letter.
    parameters().setValue ("B_power", 0.0f);
    // The replace button opens the browser for slot 1, and the next choice goes into that slot.
    view().slots[1]->replaceButton.onClick();
    EXPECT_EQ (view().browserTarget, 1);
    view().moduleBrowser.onPluginChosen (gain);
    EXPECT_EQ (modules().getNumModules(), 3);
    EXPECT_EQ (modules().getParamPrefix (1), "B");
    EXPECT_EQ (parameters().getValue ("B_power"), 1.0f);

    // A full list takes nothing more; the page closes all the same.
    addModules (7);
    KorvelTest::runPostedMessages();
    view().showBrowser (-1);
    view().moduleBrowser.onPluginChosen (gain);
    EXPECT_EQ (modules().getNumModules(), 10);
    EXPECT_FALSE (view().moduleBrowser.isVisible());
    EXPECT_FALSE (view().addButton.isVisible());
}

// The whole path a user takes: the browser opened by its button or by a slot's replace button, a
// tile clicked, and a Follower linked to this Leader mirroring the result.
TEST_F (LeaderEditor, aTileClickedInTheBrowserReachesTheChainAndALinkedFollower)
{
    KORVEL_NEEDS_DISPLAY();
    const auto latency = KorvelTest::describeVst3 (KorvelTest::Built::fixtureLatencyVst3);
    ASSERT_NE (latency.uniqueId, 0);
    ASSERT_TRUE (Sondrak::saveCachedPlugins ({ gain, latency }));
    // Waits up to 30000 ms for the Leader's registration, which the Follower needs before it can
    // link to it.
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader->getServer().isRegistered(); }, 30000));

    Follower::KorvelAudioProcessor follower;
    follower.prepareToPlay (48000.0, 256);
    // An element named A with the Leader's group id, encoded and loaded as the Follower's state to
    // link the two.
    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", leader->getServer().getEntry().id);
    const auto link = BinaryXml::encode (linkTo);
    follower.setStateInformation (link.getData(), (int) link.getSize());
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return follower.isSynced(); }, 30000));

    open();
    ControlTest::Window window (*editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto& browser = view().moduleBrowser;
    // Waits until the browser shows both cached plug-ins, finds the row of the plug-in asked for,
    // and clicks the middle of that row in the second column.
    const auto clickTile = [&] (const juce::PluginDescription& plugin)
    {
        ASSERT_TRUE (ControlTest::pumpUntil ([&] { return browser.isShowing() && browser.lists.getShownPlugins().size() == 2; }));
        const auto& shown = browser.lists.getShownPlugins();
        int row = 0;
        while (row < shown.size() && shown[row].uniqueId != plugin.uniqueId)
            ++row;
        ASSERT_LT (row, shown.size()) << plugin.descriptiveName;
        window.click ({ 235 + 243 / 2, 59 + 75 + row * ModuleBrowser::rowHeight + ModuleBrowser::rowHeight / 2 });
    };
    auto& mirrored = follower.getModuleManager();
    // Gives slot 0's prefix and module uid as one string, so the Leader and the Follower can be
    // compared directly.
    const auto slotZero = [] (const ModuleManager& modules)
    {
        return modules.getModuleRecord (0)["param_prefix"].toString() + ":" + modules.getModuleRecord (0)["module_uid"].toString();
    };
    const auto expected = [] (const juce::PluginDescription& plugin) { return "A:" + juce::String (plugin.uniqueId); };

    window.click ({ 99 + 16, 574 + 16 });
    clickTile (gain);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! browser.isVisible() && view().slots[0]->isShowing(); }));
    EXPECT_EQ (modules().getNumModules(), 1);
    EXPECT_EQ (slotZero (modules()), expected (gain));
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return mirrored.getNumModules() == 1 && slotZero (mirrored) == expected (gain); }))
        << slotZero (mirrored);

    // Switched off, then replaced through the slot's own button: the letter stays, power comes on.
    parameters().setValue ("A_power", 0.0f);
    // The Follower must have mirrored power off first, so the power that comes back on later shows
    // the replace did it.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return follower.getParameterManager().getValue ("A_power") == 0.0f; }));
    auto& replace = view().slots[0]->replaceButton;
    // The replace button's position is taken only once the slot has stopped moving.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return settled(); })) << "the new slot glides into place first";
    // The button's centre is turned into the window holder's coordinates before clicking.
    window.click (window.getHolder().getLocalPoint (&replace, replace.getLocalBounds().getCentre()));
    ASSERT_EQ (view().browserTarget, 0);
    clickTile (latency);
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! browser.isVisible(); }));
    EXPECT_EQ (modules().getNumModules(), 1);
    EXPECT_EQ (slotZero (modules()), expected (latency));
    EXPECT_EQ (parameters().getValue ("A_power"), 1.0f);
    // The mirror must hold the new module, have a live instance for it and show power on.
    EXPECT_TRUE (ControlTest::pumpUntil ([&] {
        return mirrored.getNumModules() == 1 && slotZero (mirrored) == expected (latency)
               && mirrored.getInstance (0) != nullptr && follower.getParameterManager().getValue ("A_power") == 1.0f;
    })) << slotZero (mirrored);
    editor.reset();
}

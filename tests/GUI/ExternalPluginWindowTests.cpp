// The hosted plug-in's window on its own, over a plug-in made here: its title bar, its programs,
// Escape, its place on the screen kept in the module's record, and an editor that resizes.
#include "TestSupport.h"

#include "GUI/ControlTestSupport.h"
#include "GUI/ExternalPluginWindow.h"
#include "GUI/Theme.h"
#include "PluginHost.h"
#include "ScreenLock.h"
#include "XScreen.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
/** A plug-in with the programs it is given, recording every program change, and an editor of
    a size it is given (none for width 0). */
class ProgramsPlugin : public juce::AudioPluginInstance
{
public:
    // Takes the program names, the current program's index and an editor size; a width of 0 means
    // the plug-in has no editor at all.
    ProgramsPlugin (juce::StringArray programNames, int currentProgram, int editorWidth = 300, int editorHeight = 200)
        : names (std::move (programNames)), current (currentProgram), width (editorWidth), height (editorHeight)
    {
    }

    // An editor that fills its whole area with one colour, sized to what its plug-in was given.
    struct Editor : juce::AudioProcessorEditor
    {
        Editor (ProgramsPlugin& p, int w, int h) : juce::AudioProcessorEditor (p) { setSize (w, h); }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::orange); }
    };

    void fillInPluginDescription (juce::PluginDescription& d) const override { d.name = getName(); }
    const juce::String getName() const override { return "Programs"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    // Both hasEditor and createEditor turn on width > 0, so a plug-in made with width 0 gives a
    // window holding only its title bar, 28 pixels tall.
    bool hasEditor() const override { return width > 0; }
    juce::AudioProcessorEditor* createEditor() override { return width > 0 ? new Editor (*this, width, height) : nullptr; }
    int getNumPrograms() override { return names.size(); }
    int getCurrentProgram() override { return current; }
    // Every index asked for is appended to changes before current moves, so a test can tell that
    // no change came at all, and which index each change asked for.
    void setCurrentProgram (int index) override
    {
        changes.add (index);
        current = index;
    }
    const juce::String getProgramName (int index) override { return names[index]; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::StringArray names;
    int current;
    int width, height;
    juce::Array<int> changes;
};

// A module record whose window_x and window_y are both -1, the value the window reads as never
// placed, so it opens centred on the primary display's user area.
juce::ValueTree neverPlaced()
{
    juce::ValueTree record ("module");
    record.setProperty ("window_x", -1, nullptr);
    record.setProperty ("window_y", -1, nullptr);
    return record;
}

struct PluginWindow : ::testing::Test
{
    // Skips the whole fixture when there is no display, then takes the screen lock; a null lock
    // fails the test with the error that acquire filled in.
    void SetUp() override
    {
        if (! ControlTest::haveDisplay())
            GTEST_SKIP() << "no DISPLAY: this test needs an X display";
        juce::String error;
        lock = KorvelTest::ScreenLock::acquire (error);
        ASSERT_NE (lock, nullptr) << error;
    }

    // Opens a window over the plug-in with a fixed title and the given record; its callback counts
    // Learn requests in learns.
    std::unique_ptr<ExternalPluginWindow> open (ProgramsPlugin& plugin, juce::ValueTree record = neverPlaced())
    {
        return std::make_unique<ExternalPluginWindow> (&plugin, "Programs - 1", record, [this] { ++learns; });
    }

    // The primary display's user area, the area the placement cases centre in: for a 300 x 200
    // editor the centred position is its centre less (150, 100).
    juce::Rectangle<int> primaryArea() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea; }

    std::unique_ptr<KorvelTest::ScreenLock> lock;
    int learns = 0;
};
} // namespace

TEST_F (PluginWindow, theTitleBarHoldsTheProgramsAtTheLeftAndLearnMinimiseAndCloseAtTheRight)
{
    ProgramsPlugin plugin ({ "A", "B" }, 0, 500, 300);
    auto window = open (plugin);
    ASSERT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "Programs - 1");
    // With bw 30 and bh 25, close sits at W - 31, minimise at W - 61, and Learn, two widths wide,
    // at W - 121; the programs box takes the 120 pixels at the left.
    const int W = window->getWidth(), bh = 25, bw = 30; // a 26-pixel bar below its 1-pixel border
    ASSERT_EQ (window->getTitleBarHeight(), 26);
    ASSERT_NE (window->getCloseButton(), nullptr);
    ASSERT_NE (window->getMinimiseButton(), nullptr);
    EXPECT_EQ (window->getMaximiseButton(), nullptr);
    EXPECT_EQ (window->getCloseButton()->getBounds(), juce::Rectangle<int> (W - 1 - bw, 1, bw, bh));
    EXPECT_EQ (window->getMinimiseButton()->getBounds(), juce::Rectangle<int> (W - 1 - 2 * bw, 1, bw, bh));
    EXPECT_EQ (window->getLearnButton()->getBounds(), juce::Rectangle<int> (W - 1 - 4 * bw, 1, 2 * bw, bh));
    EXPECT_EQ (window->getProgramsBox()->getBounds(), juce::Rectangle<int> (0, 1, 4 * bw, bh));
    EXPECT_FALSE (window->getLearnButton()->isVisible()) << "the slot shows it";
    // The editor starts under the 1-pixel left border and below the top border and the 26-pixel
    // bar, at (1, 27), at its own 500 x 300.
    EXPECT_EQ (window->getContentComponent()->getBounds(), juce::Rectangle<int> (1, 27, 500, 300));

    // The window itself takes the pointer only in its title bar.
    for (auto [y, taken] : { std::pair { 0, true }, { 26, true }, { 27, false }, { 200, false } })
        EXPECT_EQ (window->hitTest (50, y), taken) << y;

    // Learn is hidden until the slot shows it. triggerClick delivers its click through the message
    // loop, hence the pump until learns reaches 1.
    window->getLearnButton()->setVisible (true);
    window->getLearnButton()->triggerClick();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return learns == 1; }));

    // "Learn" reads in capitals, in the button's colour.
    auto* learn = window->getLearnButton();
    EXPECT_EQ (learn->getName(), "Learn");
    // Two buttons in the same colour, one given "LEARN" and one "learn": matching pixels show the
    // button draws its text in capitals whatever case it is given.
    ExternalPluginWindow::DocumentWindowButton capitals ("LEARN", Theme::learnButtonColour, {}, {}),
        lower ("learn", Theme::learnButtonColour, {}, {});
    capitals.setSize (learn->getWidth(), learn->getHeight());
    lower.setSize (learn->getWidth(), learn->getHeight());
    const auto drawn = ControlTest::snapshot (capitals);
    EXPECT_TRUE (ControlTest::samePixels (ControlTest::snapshot (lower), drawn));
    // Counts pixels within 40 of the button's colour; more than 20 shows text was drawn, not just
    // an empty button.
    int ink = 0;
    for (int y = 0; y < drawn.getHeight(); ++y)
        for (int x = 0; x < drawn.getWidth(); ++x)
            ink += ControlTest::near (drawn.getPixelAt (x, y), Theme::learnButtonColour, 40) ? 1 : 0;
    EXPECT_GT (ink, 20) << "the text is drawn";
}

TEST_F (PluginWindow, theProgramsBoxListsThePluginsProgramsAndOnlyAChoiceChangesTheProgram)
{
    // A plug-in's program names and current index, and the texts the box is expected to list.
    struct Case
    {
        juce::StringArray names;
        int current;
        juce::StringArray shown;
    };
    // Names shown as given; an empty name shown as its 1-based number, so "" at index 0 reads "1";
    // and no programs, which leaves the box empty and hidden.
    const Case cases[] = {
        { { "Soft", "Medium", "Hard" }, 1, { "Soft", "Medium", "Hard" } },
        { { "", "Named" }, 0, { "1", "Named" } },
        { {}, 0, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.names.joinIntoString ("|").toStdString());
        ProgramsPlugin plugin (c.names, c.current);
        auto window = open (plugin);
        auto* box = window->getProgramsBox();
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getName(), "Programs");
        EXPECT_EQ (box->isVisible(), ! c.shown.isEmpty());
        ASSERT_EQ (box->getNumItems(), c.shown.size());
        for (int i = 0; i < c.shown.size(); ++i)
        {
            // Item ids run from 1, one above the program index, since a combo box's id 0 means
            // nothing selected.
            EXPECT_EQ (box->getItemId (i), i + 1);
            EXPECT_EQ (box->getItemText (i), c.shown[i]);
        }
        if (c.shown.isEmpty())
            continue;
        EXPECT_EQ (box->getSelectedId(), c.current + 1);
        // Opening sets no program: that would throw away the user's edits of the current one.
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        EXPECT_TRUE (plugin.changes.isEmpty());

        // Choosing the last item, say id 3 of three programs, must ask for exactly one change, to
        // index 2.
        box->setSelectedId (c.shown.size(), juce::sendNotificationSync);
        EXPECT_EQ (plugin.changes, juce::Array<int> ({ c.shown.size() - 1 }));
    }

    // No plug-in: no programs, nothing shown.
    ExternalPluginWindow empty (nullptr, "Nothing", neverPlaced(), {});
    EXPECT_EQ (empty.getProgramsBox(), nullptr);
    EXPECT_FALSE (empty.isVisible());
}

TEST_F (PluginWindow, escapeHidesTheWindowAndLeavesTheKeyToOthers)
{
    // handleKeyPress returns false for every key, Escape included, so each key goes on to others;
    // only Escape also hides the window.
    for (auto [key, hides] : { std::pair { juce::KeyPress (juce::KeyPress::escapeKey), true }, { juce::KeyPress ('a'), false },
                               { juce::KeyPress (juce::KeyPress::returnKey), false } })
    {
        SCOPED_TRACE (key.getTextDescription().toStdString());
        ProgramsPlugin plugin ({ "A" }, 0);
        auto window = open (plugin);
        ASSERT_TRUE (window->isVisible());
        EXPECT_FALSE (window->getPeer()->handleKeyPress (key)) << "every key goes on to the plug-in or the host";
        EXPECT_EQ (window->isVisible(), ! hides);
    }
}

TEST_F (PluginWindow, aWindowOpensWhereItsModuleLastHadItAndOtherwiseCentred)
{
    const auto area = primaryArea();
    const juce::Point<int> size (300, 200);
    // The top-left corner that centres the 300 x 200 editor in the user area.
    const auto centred = area.getCentre() - size / 2;
    struct Case
    {
        const char* what;
        juce::var x, y;
        juce::Point<int> expected;
    };
    // Only a stored position whose title bar lies wholly on the display is used; positions off
    // every display, a sliver or a bar above the display, text, a huge number or only one
    // coordinate all give the centred place.
    const Case cases[] = {
        { "never placed", -1, -1, centred },
        { "on the display", area.getX() + 100, area.getY() + 50, { area.getX() + 100, area.getY() + 50 } },
        { "at the display's corner", area.getX(), area.getY(), area.getPosition() },
        { "on no display", -5000, 90000, centred },
        { "with only a sliver of its title bar on the display", area.getRight() - 10, area.getY(), centred },
        { "with its title bar above the display", area.getX() + 100, area.getY() - 20, centred },
        { "not a number", "left", "top", centred },
        { "beyond any screen", 1.0e300, 5.0, centred },
        { "half of it stored", area.getX() + 100, juce::var(), centred },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto record = neverPlaced();
        record.setProperty ("window_x", c.x, nullptr);
        record.setProperty ("window_y", c.y, nullptr);
        ProgramsPlugin plugin ({ "A" }, 0, size.x, size.y);
        auto window = open (plugin, record);
        EXPECT_EQ (window->getPosition(), c.expected);
        // Opening never rewrites the record, even when it set the stored position aside and
        // centred the window.
        EXPECT_TRUE (record["window_x"] == c.x && record["window_y"] == c.y) << "the record keeps what the user chose";
    }

    // Dragged by the user by its title bar (real X input), the record follows and the next window
    // of the module opens there.
    auto record = neverPlaced();
    ProgramsPlugin plugin ({ "A" }, 0, size.x, size.y);
    auto window = open (plugin, record);
    auto* handle = window->getPeer()->getNativeHandle();
    // Waits until the X server reports the window viewable at the centred place, so the drag below
    // starts on its title bar.
    ASSERT_TRUE (ControlTest::pumpUntil ([&]
    {
        return KorvelTest::XScreen::isViewable (handle) && KorvelTest::XScreen::rootBoundsOf (handle).getPosition() == centred;
    })) << "the window never showed where it was put";
    // Opening centred left the record at -1; only a move by the user writes it.
    EXPECT_EQ ((int) record["window_x"], -1);
    // The middle of the title bar, in screen coordinates.
    const auto grip = centred + juce::Point<int> (window->getWidth() / 2, window->getTitleBarHeight() / 2);
    const juce::Point<int> by (-100, 50);
    KorvelTest::XScreen::drag (grip, grip + by);
    const auto dragged = centred + by;
    // X motion events arrive asynchronously, so the loop is pumped until the record holds the
    // dragged place, (centred.x - 100, centred.y + 50).
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return (int) record["window_x"] == dragged.x && (int) record["window_y"] == dragged.y; }))
        << "the record holds " << record["window_x"].toString() << ", " << record["window_y"].toString();
    window.reset();
    // A new window over the same record opens where the user left the last one.
    window = open (plugin, record);
    EXPECT_EQ (window->getPosition(), dragged);
}

TEST_F (PluginWindow, withoutAnyDisplayAWindowIsPlacedWhereItWasOrAtTheOrigin)
{
    // The display list is emptied only around the two placement calls and restored before any
    // expectation, so a failing check cannot leave the desktop with no displays.
    auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
    const auto kept = displays.displays;
    displays.displays.clear();
    // With no display, a never-placed record gives the origin and a stored position is kept as it
    // is, whatever the size and the 26-pixel bar.
    const auto never = ExternalPluginWindow::placement ({ -1, -1 }, { 300, 200 }, 26);
    const auto stored = ExternalPluginWindow::placement ({ 40, 50 }, { 300, 200 }, 26);
    displays.displays = kept;
    EXPECT_EQ (never, juce::Point<int>());
    EXPECT_EQ (stored, juce::Point<int> (40, 50));
}

TEST_F (PluginWindow, anEditorThatResizesItselfResizesTheWindowAndTheUserCannotResizeIt)
{
    ProgramsPlugin plugin ({ "A" }, 0, 300, 200);
    auto window = open (plugin);
    // What the window adds around its 300 x 200 editor, its border and title bar, which must stay
    // the same at every editor size below.
    const auto frame = window->getBounds().getBottomRight() - window->getPosition() - juce::Point<int> (300, 200);
    // The user cannot resize the window, so no size but the editor's own reaches the editor.
    EXPECT_FALSE (window->isResizable()) << "a size the editor never asked for is never pushed onto it";
    for (auto [w, h] : { std::pair { 640, 480 }, { 120, 90 }, { 300, 200 } })
    {
        window->getContentComponent()->setSize (w, h);
        EXPECT_EQ (window->getBounds().getBottomRight() - window->getPosition(), juce::Point<int> (w, h) + frame) << w << " x " << h;
    }

    // Without an editor the title bar shows alone, wide enough for its buttons.
    ProgramsPlugin bare ({ "A" }, 0, 0, 0);
    auto empty = open (bare);
    EXPECT_TRUE (empty->isVisible());
    EXPECT_EQ (empty->getContentComponent(), nullptr);
    // 28 is the 26-pixel bar plus a 1-pixel border above and below; the width fits eight 30-pixel
    // button widths (programs four, Learn two, minimise and close one each) and both side borders.
    EXPECT_EQ (empty->getHeight(), 28);
    EXPECT_GE (empty->getWidth(), 8 * 30 + 2);

    // A second window over a plug-in whose editor is open leaves that editor where it is.
    KorvelTest::expectInvariantReports();
    auto* editor = window->getContentComponent();
    auto second = open (plugin);
    EXPECT_EQ (second->getContentComponent(), nullptr);
    EXPECT_EQ (window->getContentComponent(), editor);
    EXPECT_EQ (plugin.getActiveEditor(), editor);
}

TEST_F (PluginWindow, aReleasedPluginLeavesAHiddenEmptyWindowThatChangesNoProgram)
{
    auto plugin = std::make_unique<ProgramsPlugin> (juce::StringArray { "A", "B" }, 0);
    auto window = open (*plugin);
    // Releasing hides the window and deletes the editor. The plug-in is then deleted and a program
    // chosen, which must reach no plug-in.
    window->releasePlugin();
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ (window->getContentComponent(), nullptr);
    EXPECT_EQ (plugin->getActiveEditor(), nullptr) << "the editor went with the release";
    plugin.reset();
    window->getProgramsBox()->setSelectedId (2, juce::sendNotificationSync);
    window.reset();
}

// A VST2 editor whose opening starts a UI thread of its own that asks the host for a new size at
// once and runs until the editor's first idle, as lsp's do: each way the window lets the editor
// go (hidden, deleted, its plug-in released, the Leader's editor or a removal deleting it) gives
// the editor its idle before it closes, that idle never waits on the thread's size request, and
// the size asked for reaches the window.
TEST_F (PluginWindow, aVst2EditorHasItsIdleBeforeItClosesAndItsOwnThreadsSizeRequestNeverWaits)
{
    // Loads the fixture VST2 through the host format; dlopen with RTLD_NOLOAD only returns the
    // module already loaded, and dlsym finds its event log.
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, KorvelTest::Built::fixtureEditorThreadVst2);
    ASSERT_EQ (found.size(), 1);
    juce::String error;
    auto plugin = format.createInstanceFromDescription (*found[0], 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;
    auto* module = ::dlopen (KorvelTest::Built::fixtureEditorThreadVst2, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE (module, nullptr);
    const auto events = reinterpret_cast<const char* (*)()> (::dlsym (module, "korvelFixtureEditorEvents"));
    ASSERT_NE (events, nullptr);
    // Returns only what the log gained since the last call, remembering the whole log in from;
    // jmin keeps substr in range if the log ever comes back shorter.
    auto eventsSince = [&, from = std::string()] () mutable
    {
        const std::string all = events();
        const auto since = all.substr (juce::jmin (from.size(), all.size()));
        from = all;
        return since;
    };

    enum class Close { hide, destroy, release };
    for (const auto [close, name] : { std::pair { Close::hide, "hidden" }, { Close::destroy, "deleted" }, { Close::release, "released" } })
    {
        SCOPED_TRACE (name);
        auto window = std::make_unique<ExternalPluginWindow> (plugin.get(), "Editor Thread - 1", neverPlaced(), [] {});
        auto* content = window->getContentComponent();
        ASSERT_NE (content, nullptr);
        // The size the editor's thread asked for comes through the message thread.
        EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return content->getWidth() == 240 && content->getHeight() == 120; }, 60000))
            << "the editor is " << content->getWidth() << " x " << content->getHeight();
        if (close == Close::hide)
        {
            // Hide, show, hide: two open, idle, close rounds, against one for the other ways of
            // closing.
            window->setVisible (false);
            // Shown again, the editor opens anew and is hidden again at once.
            window->setVisible (true);
            window->setVisible (false);
        }
        else if (close == Close::release)
        {
            window->releasePlugin();
        }
        window.reset();
        // Taken after reset, so the log includes the close that deleting the window causes.
        const auto seen = eventsSince();
        EXPECT_EQ (seen, close == Close::hide ? "open idle close open idle close " : "open idle close ");
    }
    // The instance goes before dlclose drops the reference dlopen added, so no code of the module
    // is unloaded while an instance of it is alive.
    plugin.reset();
    ::dlclose (module);
}

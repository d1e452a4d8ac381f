// The overlay dialogs: their layout in the editor, what the panels draw, their keys and buttons,
// and the overlay that dims and swallows clicks exactly while a panel shows.
#include "GUI/ControlTestSupport.h"
#include "TestSupport.h"

#include "GUI/Dialogs.h"
#include "GUI/Theme.h"

#include <gtest/gtest.h>

namespace
{
using ControlTest::near;

// An editor's content: a plain white face with a button, and the overlay over all of it.
struct Editor : juce::Component
{
    // The 500 x 621 editor face. The button is added before the Dialogs component, so Dialogs lies
    // above it and can catch clicks meant for it.
    Editor()
    {
        setSize (500, 621);
        below.setBounds (10, 10, 60, 30);
        // Counts only the clicks that get through to the button past the overlay.
        below.onClick = [this] { ++clicksBelow; };
        addAndMakeVisible (below);
        // setSize must come first, because the overlay takes the editor's whole local bounds.
        dialogs.setBounds (getLocalBounds());
        addAndMakeVisible (dialogs);
        setVisible (true);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::white); }

    juce::TextButton below;
    Dialogs dialogs;
    int clicksBelow = 0;
};

juce::Image panelImage (juce::Component& panel)
{
    return ControlTest::snapshot (panel);
}

// The rows' text area of a panel drawn as the panel draws it, for comparing the chosen text.
juce::Image textAsDrawn (const juce::Image& panel, juce::Rectangle<int> area, const juce::String& text, const juce::Font& font,
                         juce::Colour colour)
{
    // Works on a copy of the panel image, so the reference keeps the panel's pixels outside the
    // area.
    auto image = panel.createCopy();
    juce::Graphics g (image);
    // Clearing with the theme background assumes the panel is drawn on that colour, which the
    // scanner test checks beside the bar.
    g.setColour (Theme::background);
    g.fillRect (area);
    g.setColour (colour);
    g.setFont (font);
    // At most one line, because the row is only 11 px high.
    g.drawFittedText (text, area, juce::Justification::centred, 1);
    // The crop has the same size as the panel's own cropped row, so largestDifference compares
    // like with like.
    return image.getClippedImage (area);
}

// The largest difference of one channel between two images of one size.
int largestDifference (const juce::Image& a, const juce::Image& b)
{
    // 256 is above any possible channel difference (0..255), so a size mismatch fails every
    // threshold used here.
    if (a.getBounds() != b.getBounds())
        return 256;
    int largest = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            // The bytes promote to int, so differences can be negative before abs; all four
            // channels count.
            for (auto d : { p.getRed() - q.getRed(), p.getGreen() - q.getGreen(), p.getBlue() - q.getBlue(), p.getAlpha() - q.getAlpha() })
                largest = juce::jmax (largest, std::abs (d));
        }
    return largest;
}
} // namespace

TEST (Dialogs, layOutThePanelsAndTheCrossInTheEditor)
{
    Editor editor;
    auto& d = editor.dialogs;
    // All three panels are centred on the 500 x 621 face. For example (500 - 375) / 2 = 62.5 gives
    // x 62. The vertical centres 240 + 70, 283 + 27 and 260 + 50 all come to 310.
    EXPECT_EQ (d.getScannerDialog().getBounds(), juce::Rectangle<int> (62, 240, 375, 140));
    EXPECT_EQ (d.getTextFieldDialog().getBounds(), juce::Rectangle<int> (47, 283, 406, 54));
    EXPECT_EQ (d.getTextDialog().getBounds(), juce::Rectangle<int> (62, 260, 375, 100));
    // The cross lies inside the text-field panel, 22 px from its right edge and 9 below its top.
    EXPECT_EQ (d.getCloseButton().getBounds(), juce::Rectangle<int> (395, 292, 36, 36));
    EXPECT_EQ (d.getTextFieldDialog().getRight() - d.getCloseButton().getRight(), 22);
    EXPECT_EQ (d.getCloseButton().getY() - d.getTextFieldDialog().getY(), 9);
    EXPECT_EQ (d.getCloseButton().kind, (int) TriggerButton::close);

    // Inside the panels.
    EXPECT_EQ (d.getScannerDialog().getCancelButton().getBounds(), juce::Rectangle<int> (94, 88, 187, 30));
    EXPECT_EQ (d.getTextDialog().getButton().getBounds(), juce::Rectangle<int> (94, 48, 187, 30));
    EXPECT_EQ (d.getTextFieldDialog().getTextEditor().getBounds(), juce::Rectangle<int> (103, 16, 200, 22));

    // Built hidden and inactive.
    for (auto* child : d.getChildren())
        EXPECT_FALSE (child->isVisible());
    EXPECT_FALSE (d.isOverlayActive());
    // (250, 600) lies below every panel and away from the button, so only the editor itself can
    // answer there.
    EXPECT_EQ (editor.getComponentAt (250, 600), &editor) << "the overlay's empty area lets clicks through";
}

TEST (Dialogs, theScannerPanelShowsTheFormatAndABarOfEightyPercentAtFullProgress)
{
    Dialogs::ScannerDialog panel;
    panel.setSize (375, 140);
    // Exact ARGB values; the bar cases below use barColour as the filled colour.
    EXPECT_EQ (panel.barColour.getARGB(), 0xff8c8a91u);
    EXPECT_EQ (panel.buttonColour.getARGB(), 0xff423f49u);
    EXPECT_EQ (panel.getCancelButton().getButtonText(), "Cancel");

    // The bar: 300 px from x 37.5, rows 48..73 (top 22 + 15 + 11).
    const int barTop = 48, barRow = 60;
    // The unfilled track is the bar colour at alpha 0x33 (51 of 255, 20 %) over the background.
    const auto pale = Theme::background.overlaidWith (juce::Colour (0x338c8a91));
    struct Case { juce::String format; float progress; int filledTo; };
    // filledTo is 37.5 + 300 x progress, truncated. Example: 0.25 gives 37.5 + 75 = 112.5, so 112,
    // and 1.0 gives 337. The full bar is 300 of the 375 px, 80 %.
    for (const auto& c : { Case { "", 0.0f, 0 }, Case { "", 0.5f, 187 }, Case { "VST3", 1.0f, 337 }, Case { "VST", 0.25f, 112 } })
    {
        panel.setProgress (c.format, c.progress);
        const auto image = panelImage (panel);
        ControlTest::keep (image, "scanner-" + c.format + "-" + juce::String (c.progress));
        EXPECT_TRUE (near (image.getPixelAt (10, barRow), Theme::background)) << "left of the bar";
        EXPECT_TRUE (near (image.getPixelAt (364, barRow), Theme::background)) << "right of the bar";
        EXPECT_TRUE (near (image.getPixelAt (187, barTop - 2), Theme::background)) << "above the bar";
        // The samples sit just inside both ends and on either side of the half-way point. At
        // progress 0.5, x 186 is filled and 250 is not.
        for (int x : { 39, 100, 186, 250, 335 })
        {
            const auto expected = x < c.filledTo ? panel.barColour : pale;
            EXPECT_TRUE (near (image.getPixelAt (x, barRow), expected)) << c.format << " " << c.progress << " at " << x << ": "
                                                                       << image.getPixelAt (x, barRow).toString();
        }

        // The text row: the waiting text without a format, the scanning text with one.
        const juce::Rectangle<int> textRow (0, 22, 375, 11);
        // The format picks the sentence: an empty format means waiting, any other names that
        // format in the scanning sentence.
        const auto text = c.format.isEmpty() ? juce::String ("Waiting to start scan...")
                                             : "Please wait. Tarvo Korvel is scanning your " + c.format + " plugins.";
        const auto font = juce::Font (Theme::fontRegular).withPointHeight (14.0f);
        // The sentence that must not be shown, used to prove the comparison can tell texts apart.
        const auto other = c.format.isEmpty() ? juce::String ("Please wait. Tarvo Korvel is scanning your VST plugins.")
                                              : juce::String ("Waiting to start scan...");
        const auto row = image.getClippedImage (textRow);
        // A limit of 40 allows small rendering differences. The second check, above 150 for the
        // wrong sentence, shows the first is not passing by chance.
        EXPECT_LE (largestDifference (row, textAsDrawn (image, textRow, text, font, juce::Colours::white)), 40) << text;
        EXPECT_GT (largestDifference (row, textAsDrawn (image, textRow, other, font, juce::Colours::white)), 150)
            << text;
    }
}

TEST (Dialogs, thePanelButtonsDarkenUnderThePointer)
{
    Dialogs::PanelButtonLookAndFeel look;
    juce::TextButton button;
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff423f49));
    button.setSize (100, 30);
    struct Case { bool highlighted, down; juce::uint32 fill; };
    // A hovered button darkens from 0xff423f49 to 0xff2f2d34. Held down, it returns to the plain
    // colour even while hovered.
    for (const auto& c : { Case { false, false, 0xff423f49 }, Case { true, false, 0xff2f2d34 }, Case { true, true, 0xff423f49 } })
    {
        juce::Image image (juce::Image::ARGB, 100, 30, true);
        {
            juce::Graphics g (image);
            // The background colour argument is left empty. The expected fills follow the button's
            // buttonColourId set above.
            look.drawButtonBackground (g, button, {}, c.highlighted, c.down);
        }
        EXPECT_TRUE (near (image.getPixelAt (50, 15), juce::Colour (c.fill), 1)) << image.getPixelAt (50, 15).toString();
        // The corner pixel stays mostly transparent because the background is drawn with rounded
        // corners.
        EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 128) << "rounded corners";
    }
    // The label font is the regular theme face at 11 pt, whatever button height is passed.
    EXPECT_EQ (look.getTextButtonFont (button, 30), juce::Font (Theme::fontRegular).withPointHeight (11.0f));
}

TEST (Dialogs, escapeCancelsOrPressesOnlyWithACallbackAndIsPassedOnOtherwise)
{
    Dialogs::ScannerDialog scanner;
    const juce::Font font (Theme::fontRegular);
    Dialogs::TextDialog message (&font);
    const juce::KeyPress escape (juce::KeyPress::escapeKey);
    // Without a callback, Escape is reported as unused, so it can go on to the parents.
    EXPECT_FALSE (scanner.keyPressed (escape));
    EXPECT_FALSE (message.keyPressed (escape));

    int cancels = 0, presses = 0;
    scanner.onCancel = [&] { ++cancels; };
    message.onButton = [&] { ++presses; };
    EXPECT_TRUE (scanner.keyPressed (escape));
    EXPECT_TRUE (message.keyPressed (escape));
    EXPECT_EQ (cancels, 1);
    EXPECT_EQ (presses, 1);
    // Other keys stay unused even with callbacks set; the count below proves no callback ran.
    EXPECT_FALSE (scanner.keyPressed (juce::KeyPress ('a')));
    EXPECT_FALSE (message.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    EXPECT_EQ (cancels + presses, 2);

    // triggerClick posts its click, so the posted messages must run before the callbacks count.
    scanner.getCancelButton().triggerClick();
    message.getButton().triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (cancels, 2);
    EXPECT_EQ (presses, 2);
}

TEST (Dialogs, theTextFieldTakesItsTextSelectedAndFocusedAndReturnOrEscapeGoToTheCallback)
{
    KORVEL_NEEDS_DISPLAY();
    Editor editor;
    ControlTest::Window window (editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto& d = editor.dialogs;
    auto& panel = d.getTextFieldDialog();
    auto& field = panel.getTextEditor();

    juce::StringArray done;
    // The third argument is the text the field starts with.
    d.showTextField ("Save preset as", [&] (juce::String text) { done.add (text); }, "My preset");
    EXPECT_TRUE (panel.isVisible());
    EXPECT_TRUE (d.getCloseButton().isVisible());
    EXPECT_TRUE (d.isOverlayActive());
    EXPECT_EQ (panel.getTitle(), "Save preset as");
    EXPECT_EQ (field.getText(), "My preset");
    // The range 0..9 covers all of "My preset", so the first typed key replaces it.
    EXPECT_EQ (field.getHighlightedRegion(), juce::Range<int> (0, 9));
    // The focus arrives through the message loop, so it is pumped for rather than checked at once.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return field.hasKeyboardFocus (false); }));
    ControlTest::keep (ControlTest::snapshot (editor), "text-field-shown");

    // Typing replaces the selection; Return hands the text over and leaves the panel up.
    EXPECT_TRUE (window.pressKey (juce::KeyPress ('X', {}, 'X')));
    EXPECT_EQ (field.getText(), "X");
    EXPECT_TRUE (window.pressKey (juce::KeyPress (juce::KeyPress::returnKey)));
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return done.size() == 1; })); // the field posts its keys
    EXPECT_EQ (done, juce::StringArray ({ "X" }));
    // Return keeps the panel up; the callback decides whether to hide it.
    EXPECT_TRUE (panel.isVisible());
    EXPECT_TRUE (window.pressKey (juce::KeyPress (juce::KeyPress::escapeKey)));
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return done.size() == 2; }));
    // Escape hands the callback an empty string rather than the field's text.
    EXPECT_EQ (done, juce::StringArray ({ "X", "" }));
    EXPECT_TRUE (panel.isVisible());
    EXPECT_TRUE (d.isOverlayActive());

    // The cross hides it without a call; the field is emptied and the overlay goes.
    window.click (d.getCloseButton().getBounds().getCentre());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! panel.isVisible(); }));
    EXPECT_EQ (done.size(), 2);
    EXPECT_FALSE (d.getCloseButton().isVisible());
    EXPECT_TRUE (field.isEmpty());
    EXPECT_FALSE (d.isOverlayActive());
    // Hiding clears the stored callback as well as the field.
    EXPECT_EQ (panel.onDone, nullptr);
}

TEST (Dialogs, aCallbackMayHideItsOwnPanel)
{
    KORVEL_NEEDS_DISPLAY();
    Editor editor;
    ControlTest::Window window (editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto& d = editor.dialogs;

    // What the callback captured must outlive its own run, although hiding empties the member.
    juce::String received;
    // Captured by value, so it lives inside the stored callback that hideTextField clears while
    // the callback is still running.
    const juce::String captured (std::string (200, 'k'));
    d.showTextField ("Name", [&d, &received, captured] (juce::String text) {
        d.hideTextField();
        received = text + captured.substring (0, 1);
    }, "abc");
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return d.getTextFieldDialog().getTextEditor().hasKeyboardFocus (false); }));
    EXPECT_TRUE (window.pressKey (juce::KeyPress (juce::KeyPress::returnKey)));
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return received.isNotEmpty(); }));
    // "abc" is the field's text and "k" the first character of the capture, read after
    // hideTextField returned.
    EXPECT_EQ (received, "abck");
    EXPECT_FALSE (d.getTextFieldDialog().isVisible());
    EXPECT_FALSE (d.isOverlayActive());

    int presses = 0;
    d.showMessage ("Failed to load preset", "OK", [&] { d.hideMessage(); ++presses; });
    EXPECT_EQ (d.getTextDialog().getButton().getButtonText(), "OK");
    EXPECT_EQ (d.getTextDialog().getMessage(), "Failed to load preset");
    // The button's centre is in panel coordinates, so the panel's position is added to reach
    // window coordinates.
    window.click (d.getTextDialog().getBounds().getPosition() + d.getTextDialog().getButton().getBounds().getCentre());
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! d.getTextDialog().isVisible(); }));
    EXPECT_EQ (presses, 1);
    EXPECT_FALSE (d.isOverlayActive());
}

TEST (Dialogs, anEmptiedUnfocusedFieldShowsThePlaceholder)
{
    KORVEL_NEEDS_DISPLAY();
    Editor editor;
    ControlTest::Window window (editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto& d = editor.dialogs;
    auto& panel = d.getTextFieldDialog();
    auto& field = panel.getTextEditor();
    d.showTextField ("Rename", [] (juce::String) {}, "Old name");
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return field.hasKeyboardFocus (false); }));

    // The user empties the field: while it has the focus no placeholder (only the caret shows).
    field.setText ({}, true);
    // The caret rectangle is widened by 2 px on each side so that its anti-aliased edges are not
    // counted as text.
    const auto caret = field.getCaretRectangle().expanded (2, 0);
    // Counts pixels brighter than 0.5 in x 20..179 and y 3..18 of the field, outside the caret.
    const auto brightPixels = [&caret] (const juce::Image& image) {
        int n = 0;
        for (int x = 20; x < 180; ++x)
            for (int y = 3; y < 19; ++y)
                n += ! caret.contains (x, y) && image.getPixelAt (x, y).getBrightness() > 0.5f ? 1 : 0;
        return n;
    };
    const auto focusedEmpty = ControlTest::snapshot (field);
    ControlTest::keep (focusedEmpty, "text-field-focused-empty");
    EXPECT_EQ (brightPixels (focusedEmpty), 0);

    // It loses the focus: the placeholder, the text it was shown with, centred in its own colour.
    editor.below.grabKeyboardFocus();
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! field.hasKeyboardFocus (false); }));
    const auto unfocusedEmpty = ControlTest::snapshot (field);
    ControlTest::keep (unfocusedEmpty, "text-field-placeholder");
    // More than 20 bright pixels shows that something is drawn in the empty field.
    EXPECT_GT (brightPixels (unfocusedEmpty), 20);
    // The placeholder is the text the panel was last shown with, here "Old name".
    EXPECT_EQ (panel.getPlaceholder(), "Old name");
    bool placeholderColour = false;
    for (int x = 20; x < 180 && ! placeholderColour; ++x)
        placeholderColour = near (unfocusedEmpty.getPixelAt (x, 11), juce::Colour (0xff2c2b36).overlaidWith (panel.placeholderColour), 6);
    EXPECT_TRUE (placeholderColour);

    // Typed text hides it again.
    field.setText ("N", false);
    // One letter lights fewer pixels than the placeholder, so the placeholder is gone.
    EXPECT_LT (brightPixels (ControlTest::snapshot (field)), brightPixels (unfocusedEmpty));
}

TEST (Dialogs, theOverlayDimsAndSwallowsClicksExactlyWhileAnyPanelShows)
{
    KORVEL_NEEDS_DISPLAY();
    Editor editor;
    ControlTest::Window window (editor, 500, 621);
    ASSERT_TRUE (window.show());
    auto& d = editor.dialogs;
    // The button's centre, (40, 25) from its bounds 10, 10, 60, 30.
    const auto below = editor.below.getBounds().getCentre();

    const auto expectOverlay = [&] (bool active, const char* when) {
        EXPECT_EQ (d.isOverlayActive(), active) << when;
        const auto image = ControlTest::snapshot (editor);
        ControlTest::keep (image, juce::String ("overlay-") + when);
        const auto face = image.getPixelAt (250, 600);
        // While active, the face pixel is white under the dimArgb colour. The 500 x 621 snapshot
        // shows the editor and overlay without the panels covering (250, 600).
        EXPECT_TRUE (near (face, active ? juce::Colours::white.overlaidWith (juce::Colour (Dialogs::dimArgb)) : juce::Colours::white))
            << when << ": " << face.toString();
        // While active, the hit test at the button's point stops at Dialogs itself rather than the
        // button.
        EXPECT_EQ (editor.getComponentAt (below), active ? (juce::Component*) &d : (juce::Component*) &editor.below) << when;
        const auto before = editor.clicksBelow;
        window.click (below);
        // Runs any messages the click posted before the clicks are counted.
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        EXPECT_EQ (editor.clicksBelow - before, active ? 0 : 1) << when;
    };

    expectOverlay (false, "none");
    d.showScanner ([] {});
    expectOverlay (true, "scanner");
    d.showTextField ("Name", [] (juce::String) {}, {});
    expectOverlay (true, "scanner-and-text-field");
    // The scanner still shows: hiding the text field must not let clicks through beside it.
    d.hideTextField();
    expectOverlay (true, "scanner-after-text-field");
    EXPECT_TRUE (d.getScannerDialog().isVisible());
    // The message goes up before the scanner comes down, so at no point does no panel show.
    d.showMessage ("Could not bind server. Retrying...", "Cancel", [] {});
    d.hideScanner();
    expectOverlay (true, "message");
    d.hideMessage();
    expectOverlay (false, "all-hidden");

    // A panel its owner hides directly counts as hidden too, its callback gone with it.
    int cancels = 0;
    d.showScanner ([&] { ++cancels; });
    // Hidden with setVisible rather than hideScanner, and still counted as hidden.
    d.getScannerDialog().setVisible (false);
    EXPECT_FALSE (d.isOverlayActive());
    // Escape is unused and the count stays 0, so the cancel callback was dropped along with the
    // panel.
    EXPECT_FALSE (d.getScannerDialog().keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_EQ (cancels, 0);
}

// The dry/wet knob: its look, its name and value texts, the hover rule and its parameter binding.
#include "GUI/ControlTestSupport.h"
#include "TestSupport.h"

#include "GUI/DryWetSlider.h"
#include "GUI/Theme.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using ControlTest::near;

// A Leader's real host parameters: the knobs bind to a slot's "_in", "_dry" and "_wet".
struct LeaderParameters
{
    LeaderParameters()
    {
        // The data folder is reset before the processor is built.
        KorvelTest::freshDataFolder();
        processor = std::make_unique<Leader::KorvelAudioProcessor>();
    }

    juce::AudioProcessorValueTreeState& state() { return processor->getParameterManager().getValueTreeState(); }
    // Dereferences the lookup; the tests pass only slot IDs such as "A_dry" and "A_wet".
    juce::RangedAudioParameter& parameter (const juce::String& id) { return *state().getParameter (id); }

    std::unique_ptr<Leader::KorvelAudioProcessor> processor;
};

juce::String shownText (juce::Slider& slider)
{
    // The slider's text box is its first Label child. A slider without one gives a fixed marker,
    // so two such sliders still compare equal.
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            return label->getText();
    return "(no text box)";
}

bool showsValue (juce::Slider& slider)
{
    // A missing property reads as a void var, which converts to false.
    return (bool) slider.getProperties()["show_value"];
}

juce::Point<int> pointAt (float angle, float distance, float cx, float cy)
{
    // Angle 0 points straight up and grows clockwise, as JUCE's rotary angles do; y is subtracted
    // because screen y grows downward. Example: angle 0 at distance 18 around (41, 41) gives (41,
    // 23).
    return { (int) std::floor (cx + std::sin (angle) * distance), (int) std::floor (cy - std::cos (angle) * distance) };
}
} // namespace

TEST (DryWetSlider, isARotaryKnobWithItsOwnLookAndAReadOnlyText)
{
    DryWetSlider slider ("Wet");
    EXPECT_EQ (slider.getName(), "Wet");
    EXPECT_EQ (slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_FALSE (slider.isTextBoxEditable());
    // The look and feel in use is the slider's own DryWetLnf.
    EXPECT_NE (dynamic_cast<DryWetSlider::DryWetLnf*> (&slider.getLookAndFeel()), nullptr);
    EXPECT_FALSE (slider.hasAttachment());
}

TEST (DryWetSlider, theKnobLiesLeftAndTheTextBoxRightOfIt)
{
    DryWetSlider slider ("In");
    DryWetSlider::DryWetLnf look;
    struct Case { int w, h; juce::Slider::TextEntryBoxPosition box; juce::Rectangle<int> knob, text; };
    // The knob takes the full height and a width of the smaller side, and the text box gets what
    // is left on its right: 120 - 41 = 79. This holds even for TextBoxBelow and ignores the 40 px
    // width asked for. At 30 x 50 the width is used up, so the text box is 0 wide at x 30.
    // NoTextBox gives the knob everything.
    for (const auto& c : { Case { 120, 41, juce::Slider::TextBoxRight, { 0, 0, 41, 41 }, { 41, 0, 79, 41 } },
                           Case { 30, 50, juce::Slider::TextBoxBelow, { 0, 0, 30, 50 }, { 30, 0, 0, 50 } },
                           Case { 82, 82, juce::Slider::NoTextBox, { 0, 0, 82, 82 }, {} } })
    {
        slider.setTextBoxStyle (c.box, true, 40, 20);
        slider.setSize (c.w, c.h);
        const auto layout = look.getSliderLayout (slider);
        EXPECT_EQ (layout.sliderBounds, c.knob) << c.w << "x" << c.h;
        EXPECT_EQ (layout.textBoxBounds, c.text) << c.w << "x" << c.h;
    }
}

TEST (DryWetSlider, drawsTheTrackTheValueArcTheKnobAndThePointer)
{
    // At 82 x 82 (the knob image's own size): arc radius 0.365 x 82, pointer 0.292 x 82 long.
    DryWetSlider slider ("Dry");
    // Without a text box, the knob fills all 82 x 82, so its centre is (41, 41).
    slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    slider.setRange (0.0, 1.0);
    slider.setSize (82, 82);
    const auto params = slider.getRotaryParameters();
    // 0.365 x 82 = 29.93, so the arc's top is sampled at y 11 and its bottom gap at y 70.
    const auto radius = 0.365f * 82.0f;

    struct Case { double value; juce::Colour top; };
    // 0.49 and 0.51 lie just either side of half-way, where the top of the arc switches from the
    // track colour to the thumb colour.
    for (const auto& c : { Case { 0.0, Theme::sliderTrack }, Case { 0.49, Theme::sliderTrack }, Case { 0.51, Theme::sliderThumb },
                           Case { 1.0, Theme::sliderThumb } })
    {
        slider.setValue (c.value, juce::dontSendNotification);
        const auto image = ControlTest::snapshot (slider);
        ControlTest::keep (image, "knob-" + juce::String (c.value));
        // The top of the arc lies half-way along it: the track until the value passes it.
        EXPECT_TRUE (near (image.getPixelAt (40, (int) (41.0f - radius)), c.top, 8))
            << c.value << ": " << image.getPixelAt (40, (int) (41.0f - radius)).toString();
        // The gap at the bottom stays empty; the knob's face covers the centre.
        EXPECT_EQ (image.getPixelAt (40, (int) (41.0f + radius)).getAlpha(), 0) << c.value;
        EXPECT_EQ (image.getPixelAt (41, 41).getAlpha(), 255) << c.value;

        // The pointer lies at the value's angle, in the track colour, over the knob.
        const auto angle = params.startAngleRadians + (params.endAngleRadians - params.startAngleRadians) * (float) c.value;
        // tip lies 18 px along the pointer. across lies 18 px from the centre at right angles to
        // it, where no pointer is drawn.
        const auto tip = pointAt (angle, 18.0f, 41.0f, 41.0f);
        const auto across = pointAt (angle + juce::MathConstants<float>::halfPi, 18.0f, 41.0f, 41.0f);
        // The wide tolerance of 40 allows for anti-aliasing along the thin pointer.
        EXPECT_TRUE (near (image.getPixelAt (tip.x, tip.y), Theme::sliderTrack, 40)) << c.value << ": " << image.getPixelAt (tip.x, tip.y).toString();
        EXPECT_FALSE (near (image.getPixelAt (across.x, across.y), Theme::sliderTrack, 10)) << c.value;
    }
}

TEST (DryWetSlider, aDisabledKnobIsDrawnAtHalfOpacityAndKeepsItsName)
{
    KORVEL_NEEDS_DISPLAY();
    LeaderParameters leader;
    DryWetSlider slider ("In");
    slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    slider.setBounds (0, 0, 82, 82);
    // Binding is posted, so the test pumps until it lands before disabling the knob.
    slider.setParameter (&leader.state(), "A_in");
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return slider.hasAttachment(); }));
    slider.setEnabled (false);

    ControlTest::Window window (slider, 120, 100);
    ASSERT_TRUE (window.show());
    window.moveMouse ({ 41, 41 });
    ASSERT_TRUE (ControlTest::pointerIsOver (slider));
    // The knob's hover handler is also called directly, so it runs on the disabled knob whatever
    // the peer delivered.
    slider.mouseEnter (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 41.0f, 41.0f }, {},
                                         0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider, juce::Time::getCurrentTime(),
                                         { 41.0f, 41.0f }, juce::Time::getCurrentTime(), 0, false));
    // Even with the pointer on it, a disabled knob shows no value and starts no timer; its text
    // stays its name.
    EXPECT_FALSE (showsValue (slider));
    EXPECT_FALSE (slider.isTimerRunning());
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "In");

    // Seen through its window (white), the disabled knob's face is half transparent. The knob
    // sets its opacity as it draws, so the drawing after a change shows it.
    ControlTest::snapshot (window.getHolder());
    EXPECT_NEAR (slider.getAlpha(), 0.5f, 0.01f);
    // Drawn again, now at the half opacity read above.
    const auto disabled = ControlTest::snapshot (window.getHolder());
    slider.setEnabled (true);
    ControlTest::snapshot (window.getHolder());
    EXPECT_NEAR (slider.getAlpha(), 1.0f, 0.01f);
    const auto enabled = ControlTest::snapshot (window.getHolder());
    ControlTest::keep (disabled, "knob-disabled");
    const auto face = enabled.getPixelAt (41, 41);
    // The face must be dark so that a half blend with white differs clearly from it.
    ASSERT_LT (face.getBrightness(), 0.5f);
    // Half opacity over the white holder should equal the enabled face mixed half-way with white,
    // within 3.
    EXPECT_TRUE (near (disabled.getPixelAt (41, 41), face.interpolatedWith (juce::Colours::white, 0.5f), 3))
        << disabled.getPixelAt (41, 41).toString() << " from " << face.toString();
}

TEST (DryWetSlider, aKnobNeverBoundShowsThePlainValueText)
{
    DryWetSlider slider ("Dry");
    juce::Slider plain;
    // Both sliders get the same range, step and value, so any text difference would come from the
    // knob.
    for (auto* s : { (juce::Slider*) &slider, &plain })
    {
        s->setRange (-10.0, 10.0, 0.01);
        s->setValue (3.25);
    }
    EXPECT_FALSE (slider.hasAttachment());
    // Never bound, the knob uses the plain slider text, not its name.
    EXPECT_EQ (slider.getTextFromValue (3.25), plain.getTextFromValue (3.25));
    EXPECT_EQ (shownText (slider), shownText (plain));
}

TEST (DryWetSlider, bindsOnTheNextTurnFollowsItsParameterAndRebindsOrUnbinds)
{
    LeaderParameters leader;
    DryWetSlider slider ("Dry");
    slider.setParameter (&leader.state(), "A_dry");
    EXPECT_FALSE (slider.hasAttachment()) << "binding waits for the message thread's next turn";
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return slider.hasAttachment(); }));

    auto& dry = leader.parameter ("A_dry");
    auto& wet = leader.parameter ("A_wet");
    // The slider takes the bound parameter's range.
    EXPECT_EQ (slider.getMinimum(), dry.getNormalisableRange().start);
    EXPECT_EQ (slider.getMaximum(), dry.getNormalisableRange().end);

    // Bound: the name, not the value, until the pointer comes.
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "Dry");
    EXPECT_EQ (shownText (slider), "Dry");

    // A host change reaches the slider in its real units, through the parameter's
    // normalised-to-real conversion.
    dry.setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ ((float) slider.getValue(), dry.convertFrom0to1 (0.25f));
    // A synchronous change on the slider is written back to the parameter as its normalised value.
    slider.setValue (dry.convertFrom0to1 (0.75f), juce::sendNotificationSync);
    EXPECT_NEAR (dry.getValue(), 0.75f, 1e-4f);

    // The value text is the parameter's own.
    slider.getProperties().set ("show_value", true);
    // With show_value set, the text is the parameter's own text for its current value.
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), dry.getText (dry.getValue(), 0));
    slider.getProperties().set ("show_value", false);

    // The same pair again changes nothing; another identifier rebinds.
    slider.setParameter (&leader.state(), "A_dry");
    // Binding to another ID is posted too, so the posted messages run before the checks.
    slider.setParameter (&leader.state(), "A_wet");
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    ASSERT_TRUE (slider.hasAttachment());
    wet.setValueNotifyingHost (0.1f);
    EXPECT_FLOAT_EQ ((float) slider.getValue(), wet.convertFrom0to1 (0.1f));
    const auto dryBefore = dry.getValue();
    slider.setValue (wet.convertFrom0to1 (0.6f), juce::sendNotificationSync);
    EXPECT_NEAR (wet.getValue(), 0.6f, 1e-4f);
    EXPECT_FLOAT_EQ (dry.getValue(), dryBefore) << "the old binding is gone";
    // After rebinding, the text is still the knob's own name, "Dry", not the new parameter's.
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "Dry");

    // No state: unbound, with the plain value text again.
    slider.setParameter (nullptr, "A_wet");
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return ! slider.hasAttachment(); }));
    juce::Slider plain;
    // A plain slider with the same range and step gives the text an unbound knob should show.
    plain.setRange (slider.getRange(), slider.getInterval());
    EXPECT_EQ (slider.getTextFromValue (0.5), plain.getTextFromValue (0.5));
    // The slider now moves without touching the parameter it was bound to last.
    slider.setValue (slider.getMinimum(), juce::sendNotificationSync);
    EXPECT_NEAR (wet.getValue(), 0.6f, 1e-4f);
}

TEST (DryWetSlider, showsItsValueWhileThePointerIsOnItOrDragsItAndUntilItsCheckAfterItLeaves)
{
    KORVEL_NEEDS_DISPLAY();
    LeaderParameters leader;
    juce::Component row;
    DryWetSlider first ("Dry"), second ("Wet");
    row.setSize (300, 60);
    // Two bound knobs side by side, at x 0..119 and 150..269, each 41 high.
    for (auto [slider, x, id] : { std::tuple { &first, 0, "A_dry" }, { &second, 150, "A_wet" } })
    {
        slider->setTextBoxStyle (juce::Slider::TextBoxRight, true, 80, 20);
        slider->setBounds (x, 0, 120, 41);
        slider->setParameter (&leader.state(), id);
        row.addAndMakeVisible (slider);
    }
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return first.hasAttachment() && second.hasAttachment(); }));
    const auto firstValue = leader.parameter ("A_dry").getText (leader.parameter ("A_dry").getValue(), 0);
    const auto secondValue = leader.parameter ("A_wet").getText (leader.parameter ("A_wet").getValue(), 0);
    // The value text must differ from the name, or the switch between them could not be seen.
    ASSERT_NE (firstValue, "Dry");

    ControlTest::Window window (row, 300, 60);
    ASSERT_TRUE (window.show());
    // Starts with the pointer outside the window, so the first move is a fresh enter.
    window.moveMouseAway();
    EXPECT_EQ (shownText (first), "Dry");

    window.moveMouse ({ 20, 20 });
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return showsValue (first); }));
    EXPECT_EQ (shownText (first), firstValue);
    EXPECT_TRUE (first.isTimerRunning());
    // The knob checks the pointer every 250 ms; the test calls that check directly rather than
    // waiting.
    EXPECT_EQ (first.getTimerInterval(), 250);
    first.timerCallback(); // the pointer is still on it
    EXPECT_EQ (shownText (first), firstValue);

    // Over to the second knob: the first keeps its value until its own check runs.
    window.moveMouse ({ 170, 20 });
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return showsValue (second); }));
    EXPECT_EQ (shownText (second), secondValue);
    EXPECT_EQ (shownText (first), firstValue);
    // Once the pointer has left, the first knob's check puts the name back and stops its timer.
    first.timerCallback();
    EXPECT_EQ (shownText (first), "Dry");
    EXPECT_FALSE (first.isTimerRunning());
    EXPECT_EQ (shownText (second), secondValue);

    // A drag that leaves the knob keeps the value until the button comes up.
    const auto held = juce::ModifierKeys().withFlags (juce::ModifierKeys::leftButtonModifier);
    auto* peer = window.getHolder().getPeer();
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, { 170.0f, 20.0f }, held, 1.0f, 0.0f, juce::Time::currentTimeMillis());
    // (260, 55) lies below the second knob, which ends at y 41, so the drag has left it.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, { 260.0f, 55.0f }, held, 1.0f, 0.0f, juce::Time::currentTimeMillis());
    // A check during the drag keeps the value even with the pointer outside.
    second.timerCallback();
    EXPECT_EQ (shownText (second), juce::String (leader.parameter ("A_wet").getText (leader.parameter ("A_wet").getValue(), 0)));
    // Release, outside the knob.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, { 290.0f, 58.0f }, {}, 1.0f, 0.0f, juce::Time::currentTimeMillis());
    window.moveMouseAway();
    // With the button up and the pointer away, the check shows the name again and stops the timer.
    second.timerCallback();
    EXPECT_EQ (shownText (second), "Wet");
    EXPECT_FALSE (second.isTimerRunning());
    // Leaves the pointer outside the window before it closes.
    window.moveMouseAway();
}

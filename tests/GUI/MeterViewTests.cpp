// The slot's level bar and loudness figure: what they draw from a real meter, their refresh
// rates, their weak hold on the meter and their watch over it while they show.
#include "GUI/ControlTestSupport.h"
#include "TestSupport.h"

#include "GUI/PeakMeter.h"
#include "GUI/RmsMeter.h"
#include "GUI/Theme.h"
#include "Module/ModuleManager.h"
#include "Module/ModuleMeter.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Pushes the same input and output magnitude into a fresh meter once per sample; the default of
// 44100 pushes at the 44100 Hz rate set below is one second of signal, so whatever the meter
// follows has time to settle on these constant values.
std::shared_ptr<ModuleMeter> meterAt (float inputMagnitude, float outputMagnitude, int samples = 44100)
{
    auto meter = std::make_shared<ModuleMeter>();
    meter->setSampleRate (44100.0f);
    for (int i = 0; i < samples; ++i)
    {
        meter->pushInput (inputMagnitude);
        meter->pushOutput (outputMagnitude);
    }
    return meter;
}

// The rows of the image whose every pixel is the bar's colour; every other row must be empty.
int barRows (const juce::Image& image)
{
    int rows = 0;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        // A row counts only when every pixel is exactly the bar's colour; a row mixing bar colour
        // with transparent or other pixels fails the expectation below and adds nothing to the
        // count.
        int filled = 0, empty = 0;
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto argb = image.getPixelAt (x, y).getARGB();
            filled += argb == PeakMeter::barArgb ? 1 : 0;
            empty += argb == 0 ? 1 : 0;
        }
        EXPECT_TRUE (filled == image.getWidth() || empty == image.getWidth()) << "row " << y;
        rows += filled == image.getWidth() ? 1 : 0;
    }
    return rows;
}

// Looks only at column 0: true when the bar colour sits exactly on the bottom `rows` rows. With
// height 100 and rows 50, y 50 to 99 must be bar colour and y 0 to 49 must not.
bool bottomAligned (const juce::Image& image, int rows)
{
    for (int y = 0; y < image.getHeight(); ++y)
        if ((image.getPixelAt (0, y).getARGB() == PeakMeter::barArgb) != (y >= image.getHeight() - rows))
            return false;
    return true;
}

// Draws the text the way the figure is expected to draw it: white, the theme's regular font at
// height 14, centred in the whole area. Comparing pixels with this image checks both the text and
// how it is drawn.
juce::Image figureAsDrawn (const juce::String& text, int w, int h)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (Theme::fontRegular).withHeight (14.0f));
    g.drawText (text, 0, 0, w, h, juce::Justification::centred, true);
    return image;
}

// Counts bright, nearly opaque pixels, so a test can tell drawn text from a blank image; two blank
// images would also pass a pixel comparison.
int countWhite (const juce::Image& image)
{
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            n += image.getPixelAt (x, y).getBrightness() > 0.8f && image.getPixelAt (x, y).getAlpha() > 200 ? 1 : 0;
    return n;
}
} // namespace

TEST (PeakMeter, fillsItsHeightInProportionToTheMetersLevelFromTheBottom)
{
    // 0 dB fills the bar, -48 dB half of it, the floor nothing.
    struct Case { float magnitude; int rows; };
    // Magnitude 0 is minus infinity in decibels and must give no rows; 10^(-48/20), about 0.004,
    // must give half the height; 1.0, 0 dB, must fill all 100 rows.
    for (const auto& c : { Case { 0.0f, 0 }, Case { std::pow (10.0f, -48.0f / 20.0f), 50 }, Case { 1.0f, 100 } })
    {
        const auto meter = meterAt (c.magnitude, c.magnitude);
        PeakMeter bar;
        bar.setSize (6, 100);
        bar.setSource (meter);
        const auto image = ControlTest::snapshot (bar);
        ControlTest::keep (image, "peak-" + juce::String (c.rows));
        // One row of slack allows for rounding the level to whole pixels.
        EXPECT_NEAR (barRows (image), c.rows, 1) << "level " << meter->getLevel();
        EXPECT_TRUE (bottomAligned (image, barRows (image)));
    }
}

TEST (PeakMeter, drawsNothingWithoutASourceOrOnceItsMeterIsGoneAndKeepsNoMeterAlive)
{
    PeakMeter bar;
    bar.setSize (6, 100);
    EXPECT_EQ (barRows (ControlTest::snapshot (bar)), 0);

    auto meter = meterAt (1.0f, 1.0f);
    bar.setSource (meter);
    EXPECT_EQ (barRows (ControlTest::snapshot (bar)), 100);

    // A weak pointer shows whether the bar holds the meter alive: once the test drops its only
    // shared pointer, the meter must be destroyed and the bar must draw nothing.
    std::weak_ptr<ModuleMeter> watch = meter;
    meter.reset(); // the slot unloads its module
    EXPECT_TRUE (watch.expired());
    EXPECT_EQ (barRows (ControlTest::snapshot (bar)), 0);
}

TEST (RmsMeter, showsTheChangeWithOneDecimalAndASignOnlyForARise)
{
    struct Case { float change; const char* text; };
    // The sign follows the unrounded change: 0.04 rounds to 0.0 but still shows "+", exactly 0
    // shows no sign, and -0.06 rounds away from zero to "-0.1".
    for (const auto& c : { Case { 0.0f, "0.0" }, Case { 0.04f, "+0.0" }, Case { 1.5f, "+1.5" }, Case { -2.3f, "-2.3" },
                           Case { 6.02f, "+6.0" }, Case { -0.06f, "-0.1" } })
        EXPECT_EQ (RmsMeter::textOf (c.change), c.text) << c.change;
}

TEST (RmsMeter, readsTheMetersChangeOnItsTickAndDrawsItsFigure)
{
    RmsMeter figure;
    figure.setSize (60, 20);
    EXPECT_EQ (figure.getTooltip(), "Shows the change in RMS Loudness caused by this plugin");
    EXPECT_EQ (figure.getChange(), 0.0f);
    EXPECT_TRUE (ControlTest::samePixels (ControlTest::snapshot (figure), figureAsDrawn ("0.0", 60, 20)));

    // A slot that doubles the signal: about +6 dB once the followers have settled.
    auto louder = meterAt (0.5f, 1.0f);
    figure.setSource (louder);
    EXPECT_EQ (figure.getChange(), 0.0f) << "read on the tick, not when the source is set";
    // The tick is called directly rather than waiting a second for the timer. Output twice the
    // input is 20·log10(2), about 6.02 dB.
    figure.timerCallback();
    EXPECT_NEAR (figure.getChange(), 6.02f, 0.1f);
    const auto image = ControlTest::snapshot (figure);
    ControlTest::keep (image, "rms-louder");
    EXPECT_TRUE (ControlTest::samePixels (image, figureAsDrawn ("+6.0", 60, 20)));
    // Guards against both images being blank, which would make the pixel comparison above pass
    // trivially.
    EXPECT_GT (countWhite (image), 10);

    // The meter gone: the last figure stays.
    louder.reset();
    // A tick with the meter gone leaves the last reading in place rather than resetting it to
    // zero.
    figure.timerCallback();
    EXPECT_NEAR (figure.getChange(), 6.02f, 0.1f);
}

TEST (MeterViews, refreshFiftyTimesAndOnceASecond)
{
    PeakMeter bar;
    RmsMeter figure;
    EXPECT_TRUE (bar.isTimerRunning());
    // An interval of 20 ms is fifty refreshes a second; the figure's 1000 ms is one a second.
    EXPECT_EQ (bar.getTimerInterval(), 20);
    EXPECT_TRUE (figure.isTimerRunning());
    EXPECT_EQ (figure.getTimerInterval(), 1000);
}

TEST (MeterViews, watchTheMetersExactlyWhileTheyShow)
{
    KORVEL_NEEDS_DISPLAY();
    juce::Component view;
    PeakMeter bar;
    RmsMeter figure;
    int barWatches = 0, figureWatches = 0;
    // Each watcher adds one when switched on and takes one away when switched off, so the running
    // total is 1 only while exactly one watch is held and would show a doubled or missed call.
    bar.setWatcher ([&] (bool on) { barWatches += on ? 1 : -1; });
    figure.setWatcher ([&] (bool on) { figureWatches += on ? 1 : -1; });
    bar.setBounds (0, 0, 6, 100);
    figure.setBounds (10, 0, 60, 20);
    view.setBounds (0, 0, 100, 100);
    view.addAndMakeVisible (bar);
    view.addAndMakeVisible (figure);
    EXPECT_EQ (barWatches, 0) << "not on screen yet";

    {
        ControlTest::Window window (view, 100, 100);
        ASSERT_TRUE (window.show());
        EXPECT_EQ (barWatches, 1);
        EXPECT_EQ (figureWatches, 1);

        // Hiding the view tells its children nothing: the meters see it on their next tick.
        view.setVisible (false);
        bar.timerCallback();
        figure.timerCallback();
        EXPECT_EQ (barWatches, 0);
        EXPECT_EQ (figureWatches, 0);
        view.setVisible (true);
        bar.timerCallback();
        figure.timerCallback();
        EXPECT_EQ (barWatches, 1);
        EXPECT_EQ (figureWatches, 1);

        // A change to the bar's own visibility reaches it at once, with no tick needed.
        bar.setVisible (false);
        EXPECT_EQ (barWatches, 0);
        bar.setVisible (true);
        EXPECT_EQ (barWatches, 1);
    }
    // The window closed: off the screen.
    EXPECT_EQ (barWatches, 0);
    EXPECT_EQ (figureWatches, 0);
}

TEST (MeterViews, aMeterThatGoesWhileItShowsStopsWatching)
{
    KORVEL_NEEDS_DISPLAY();
    int watches = 0;
    juce::Component view;
    view.setBounds (0, 0, 50, 100);
    ControlTest::Window window (view, 50, 100);
    ASSERT_TRUE (window.show());
    {
        PeakMeter bar;
        bar.setBounds (0, 0, 6, 100);
        view.addAndMakeVisible (bar);
        // Setting a watcher on a bar that is already showing switches it on straight away.
        bar.setWatcher ([&] (bool on) { watches += on ? 1 : -1; });
        EXPECT_EQ (watches, 1);
        // A new watcher takes the watch over.
        int others = 0;
        // Replacing the watcher switches the old one off before the new one is switched on.
        bar.setWatcher ([&] (bool on) { others += on ? 1 : -1; });
        EXPECT_EQ (watches, 0);
        EXPECT_EQ (others, 1);
        bar.setWatcher ([&] (bool on) { watches += on ? 1 : -1; });
        EXPECT_EQ (others, 0);
        EXPECT_EQ (watches, 1);
    }
    // Destroying the bar while it shows switches its watcher off.
    EXPECT_EQ (watches, 0);
}

// The whole road: a Leader hosting the gain fixture, its slot's meter shown by a bar that watches
// through the module manager. Unwatched, the audio thread leaves the meter alone.
TEST (MeterViews, aShownBarMakesTheSlotsMeterMeasureAndShowsItsLevel)
{
    KORVEL_NEEDS_DISPLAY();
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();
    ASSERT_NE (gain.uniqueId, 0);
    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (44100.0, 256);
    auto& modules = leader.getModuleManager();
    ASSERT_TRUE (modules.addModule (0, gain.uniqueId));
    // The meter appears once the module has loaded, so the test pumps messages until it exists.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return modules.getMeter (0) != nullptr; }));

    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    // The block is refilled at full scale before every call because processBlock writes its output
    // back into the same buffer.
    const auto play = [&] (int blocks) {
        for (int i = 0; i < blocks; ++i)
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (block.getWritePointer (c), 1.0f, 256);
            leader.processBlock (block, midi);
        }
    };

    juce::Component view;
    view.setBounds (0, 0, 20, 100);
    PeakMeter bar;
    bar.setBounds (0, 0, 6, 100);
    bar.setSource (modules.getMeter (0));
    // The bar's watch is forwarded to the module manager, which makes the slot's meter measure
    // only while some view watches it.
    bar.setWatcher ([&modules] (bool on) { modules.watchMeters (on); });
    view.addAndMakeVisible (bar);

    play (20);
    // Twenty blocks played with no watch held must leave the level at exactly zero.
    EXPECT_EQ (modules.getMeter (0)->getLevel(), 0.0f) << "no view of the meters is open";
    EXPECT_EQ (barRows (ControlTest::snapshot (bar)), 0);

    ControlTest::Window window (view, 20, 100);
    ASSERT_TRUE (window.show());
    play (20);
    // With the window showing, the same full-scale input now reaches the meter and its level ends
    // near 1.
    EXPECT_NEAR (modules.getMeter (0)->getLevel(), 1.0f, 0.01f);
    EXPECT_NEAR (barRows (ControlTest::snapshot (bar)), 100, 1);

    leader.releaseResources();
}

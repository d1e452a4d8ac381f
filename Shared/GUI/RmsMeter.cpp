/*
 * Reads a weakly held meter source once a second, paints its loudness change as text and keeps a
 * MeterWatch told whether the figure is on screen.
 */
#include "GUI/RmsMeter.h"

#include "GUI/Theme.h"

#include <cmath>

RmsMeter::RmsMeter()
    : font (Theme::fontRegular)
{
    setTooltip ("Shows the change in RMS Loudness caused by this plugin");
    startTimerHz (refreshRate);
}

RmsMeter::~RmsMeter()
{
    stopTimer();
}

void RmsMeter::setSource (std::weak_ptr<MeterDataSource> newSource)
{
    source = std::move (newSource);
    repaint();
}

void RmsMeter::setWatcher (MeterWatch::Watcher watcher)
{
    watch.setWatcher (std::move (watcher));
    watch.setShowing (isShowing());
}

juce::String RmsMeter::textOf (float changeDb)
{
    // Non-finite readings show as "0.0"; 2.0 gives "+2.0" and -0.5 gives "-0.5".
    if (! std::isfinite (changeDb))
        changeDb = 0.0f;
    const auto text = juce::String (changeDb, 1);
    return changeDb > 0.0f ? "+" + text : text;
}

void RmsMeter::paint (juce::Graphics& g)
{
    g.setColour (juce::Colours::white);
    g.setFont (font.withHeight (14.0f));
    g.drawText (textOf (change), getLocalBounds(), juce::Justification::centred, true);
}

void RmsMeter::timerCallback()
{
    watch.setShowing (isShowing());
    // When the source has gone, the last reading stays on screen.
    if (const auto meter = source.lock())
        change = meter->getLevelChange();
    repaint();
}

void RmsMeter::visibilityChanged()
{
    watch.setShowing (isShowing());
}

// isShowing also depends on the parents, so a change of parent can show or hide the meter without
// its own visibility changing.
void RmsMeter::parentHierarchyChanged()
{
    watch.setShowing (isShowing());
}

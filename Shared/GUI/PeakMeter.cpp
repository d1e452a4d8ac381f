/*
 * Draws a slot's level as a bar rising from the bottom edge, repainted by a 50 Hz timer. Each
 * paint locks the weak source and draws nothing once the meter is gone or the level rounds to
 * zero. The timer and both hierarchy callbacks keep the watch told whether the bar is on screen.
 */
#include "GUI/PeakMeter.h"

PeakMeter::PeakMeter()
{
    startTimerHz (refreshRate);
}

PeakMeter::~PeakMeter()
{
    stopTimer();
}

void PeakMeter::setSource (std::weak_ptr<MeterDataSource> newSource)
{
    source = std::move (newSource);
    repaint();
}

void PeakMeter::setWatcher (MeterWatch::Watcher watcher)
{
    watch.setWatcher (std::move (watcher));
    watch.setShowing (isShowing());
}

void PeakMeter::paint (juce::Graphics& g)
{
    const auto meter = source.lock();
    if (meter == nullptr)
        return;
    const auto level = juce::jlimit (0.0f, 1.0f, meter->getLevel());
    const auto bounds = getLocalBounds();
    // The level is clamped to 0..1 and truncated to whole pixels: 0.5 in a 61-high bar gives a
    // 30-pixel bar.
    const auto bar = juce::jmin (bounds.getHeight(), (int) ((float) bounds.getHeight() * level));
    if (bar <= 0)
        return;
    g.setColour (juce::Colour (barArgb));
    g.fillRect (bounds.getX(), bounds.getY() + bounds.getHeight() - bar, bounds.getWidth(), bar);
}

void PeakMeter::timerCallback()
{
    // A parent hidden or taken off the screen tells its children nothing: the timer notices.
    watch.setShowing (isShowing());
    repaint();
}

void PeakMeter::visibilityChanged()
{
    watch.setShowing (isShowing());
}

void PeakMeter::parentHierarchyChanged()
{
    watch.setShowing (isShowing());
}

// A slot's vertical level bar, read from the slot's meter 50 times a second.
#pragma once

#include "GUI/MeterWatch.h"
#include "Module/MeterDataSource.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class PeakMeter : public juce::Component,
                  public juce::Timer
{
public:
    /** Message thread. */
    PeakMeter();
    ~PeakMeter() override;

    /** Message thread. The meter of the slot's module, or none; only a weak reference is kept,
        so an unloaded module's meter goes when its slot lets go of it. */
    void setSource (std::weak_ptr<MeterDataSource> newSource);
    /** Message thread. Told when the bar comes on screen and when it goes (MeterWatch). */
    void setWatcher (MeterWatch::Watcher watcher);

    void paint (juce::Graphics& g) override;
    /** Message thread: a repaint, and a check whether the bar still shows. */
    void timerCallback() override;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;

    static constexpr juce::uint32 barArgb = 0xffd9d9d9;

private:
    const int refreshRate = 50;
    std::weak_ptr<MeterDataSource> source;
    MeterWatch watch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeakMeter)
};

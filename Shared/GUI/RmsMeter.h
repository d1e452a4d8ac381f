// The figure that shows by how much a slot's plug-in changes the loudness, read once a second.
#pragma once

#include "GUI/MeterWatch.h"
#include "Module/MeterDataSource.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class RmsMeter : public juce::Component,
                 public juce::Timer,
                 public juce::SettableTooltipClient
{
public:
    /** Message thread. */
    RmsMeter();
    ~RmsMeter() override;

    /** Message thread. The meter of the slot's module, or none (a weak reference only). */
    void setSource (std::weak_ptr<MeterDataSource> newSource);
    /** Message thread. Told when the figure comes on screen and when it goes (MeterWatch). */
    void setWatcher (MeterWatch::Watcher watcher);

    /** Message thread. The last change read, in dB. */
    float getChange() const { return change; }
    /** The text shown for a change in dB: one decimal, "+" before a rise. */
    static juce::String textOf (float changeDb);

    void paint (juce::Graphics& g) override;
    /** Message thread: reads the change once a second and repaints. */
    void timerCallback() override;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;

private:
    const int refreshRate = 1;
    juce::Font font;
    std::weak_ptr<MeterDataSource> source;
    float change = 0.0f;
    MeterWatch watch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RmsMeter)
};

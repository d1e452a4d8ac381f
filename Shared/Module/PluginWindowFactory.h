// How the engine gets a window for a hosted plug-in's own editor without holding any GUI code:
// the GUI side implements this and hands it to the engine, which keeps only the opaque handle.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

class PluginWindowFactory
{
public:
    /** An open window; destroying the handle closes it. Message thread. */
    class Window
    {
    public:
        virtual ~Window() = default;
        /** Message thread. The plug-in is about to go while its window's handle is still held:
            the window deletes the plug-in's editor now and hides; it stays an empty window. */
        virtual void releasePlugin() = 0;
        /** Message thread. Whether the user sees the window now (its plug-in's editor may be
            changing the plug-in unheard). */
        virtual bool isShown() const = 0;

    private:
        JUCE_DECLARE_WEAK_REFERENCEABLE (Window)
    };

    virtual ~PluginWindowFactory() = default;

    /** Message thread. instance: the hosted plug-in, not null; the engine makes the window
        release it before the instance goes. record: the module's tree, where the window may keep
        what it shows across openings. learn: called on the message thread when the user asks to
        learn one of the plug-in's parameters for a macro. nullptr when no window can be shown. */
    virtual std::unique_ptr<Window> createPluginWindow (juce::AudioPluginInstance* instance, const juce::String& title,
                                                        juce::ValueTree record, std::function<void()> learn) = 0;
};

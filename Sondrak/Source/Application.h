// The scanner program: one scan of the machine's plug-ins with the plug-ins' own scanning
// client, its progress in a small window, then the result; it quits by itself only after a scan
// that wrote the cache.
#pragma once

#include "GUI/Dialogs.h"
#include "GUI/XEventDrain.h"
#include "Preferences/Preferences.h"
#include "Scan/Sondrak.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SondrakApp : public juce::JUCEApplication
{
public:
    /** How long the success message stays before the program quits, counted down on its button. */
    static constexpr int quitDelaySeconds = 5;

    class Window : public juce::DialogWindow
    {
    public:
        /** The panels over the window: the scan's progress, then its result. */
        class Content : public juce::Component,
                        public Sondrak::Listener,
                        private juce::Timer
        {
        public:
            /** Message thread. */
            Content();
            /** Message thread. A running scan is stopped (its probes killed); no cache is written. */
            ~Content() override;

            /** Message thread. Becoming visible (once, when the window takes the content) starts the scan. */
            void visibilityChanged() override;
            void resized() override;
            void paint (juce::Graphics&) override {}

            /** Message thread. */
            void scanProgress (juce::String formatName, float progress) override;
            /** Message thread. */
            void scanFinished (juce::Array<juce::PluginDescription> found, bool success) override;

            static constexpr int width = 512, height = 140;

        private:
            /** Message thread. */
            void startScan();
            /** Message thread. Dims the progress and shows the result panel over it. */
            void showMessage (const juce::String& message, const juce::String& buttonText, std::function<void()> callback);
            /** Message thread. The error message of that number, with its cause on a line of its
                own when there is one. */
            void showError (int number, const juce::String& cause);
            /** Message thread. Every way out of the program. */
            void quit();
            /** Message thread. */
            void timerCallback() override;

            juce::Font messageFont;
            Dialogs::ScannerDialog scannerDialog;
            Dialogs::TextDialog textDialog;
            juce::AudioPluginFormatManager formatManager;
            Sondrak scanner;
            juce::Array<juce::PluginDescription> knownPlugins;
            Preferences preferences;
            juce::SharedResourcePointer<XEventDrain> xEvents;
            int countdown = 0;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Content)
        };

        /** Message thread. */
        Window();
        /** Message thread. */
        void closeButtonPressed() override;
    };

    const juce::String getApplicationName() override { return "PendraSondrakApp"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    /** Message thread. The command line is not used. */
    void initialise (const juce::String& commandLine) override;
    /** Message thread. */
    void shutdown() override;

    // The program ends only through its own ways out: a quit request from the system is ignored.
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override {}
    void suspended() override {}
    void resumed() override {}

private:
    std::unique_ptr<Window> window;
};

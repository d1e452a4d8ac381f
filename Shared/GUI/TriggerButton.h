// A small push button that draws one of a fixed set of icons or labels, chosen by its kind, and
// calls back when clicked.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class TriggerButton : public juce::Component, public juce::TooltipClient
{
public:
    enum Kind : int
    {
        browseForSlot = 2,
        close = 3,
        addPlugin = 4,
        sync = 5,
        save = 9,
        macrosPage = 10,
        learn = 11,
        edit = 12,
        closePage = 13,
        settings = 14,
        browserPage = 15,
        link = 16,
        favouriteOff = 17,
        favouriteOn = 18,
        browserCross = 19,
        addFolder = 20
    };

    /** Message thread. Kind 0 (draws nothing) until the owner sets one. */
    TriggerButton();
    ~TriggerButton() override;

    /** Message thread. */
    void mouseMove (const juce::MouseEvent& event) override;
    void mouseEnter (const juce::MouseEvent& event) override;
    void mouseExit (const juce::MouseEvent& event) override;
    void mouseDown (const juce::MouseEvent& event) override;
    /** Message thread. The release that ends a press begun on the button clicks it, wherever the
        pointer is by then. */
    void mouseUp (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;

    juce::String getTooltip() override;

    bool hovered = false;
    /** Flipped by every click; owners also set it to show which page is open. */
    bool toggled = false;
    juce::Font titleFont, labelFont;
    juce::Image notFavouriteImage, favouriteImage;
    std::unique_ptr<juce::Drawable> addIcon, settingsIcon, editIcon, saveIcon, windowIcon;
    /** May be empty. */
    std::function<void()> onClick;
    int kind = 0;

private:
    std::unique_ptr<juce::Drawable> crossIcon;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TriggerButton)
};

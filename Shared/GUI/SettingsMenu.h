// The Leader's menu of instance-wide actions: unlinking every Follower and rescanning every
// plug-in.
#pragma once

#include "Module/ModuleManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SettingsMenu : public juce::PopupMenu
{
public:
    class CustomLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        CustomLookAndFeel();

        void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
        void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                const juce::Colour* textColour) override;
        juce::Font getPopupMenuFont() override { return font; }

        const juce::Colour menuFill;
        const juce::Colour itemTextColour { juce::Colour::fromString ("FFCCCCCC") };
        const juce::Colour highlightColour { juce::Colour (81, 77, 89) };
        const juce::Colour highlightTextColour { juce::Colour::fromString ("FFFFFFFF") };
        juce::Font font;
    };

    /** Message thread. The items reach the manager through a weak reference: the menu shows
        asynchronously and its instance may go while it is open. */
    explicit SettingsMenu (ModuleManager& moduleManager);
    ~SettingsMenu();

    /** Message thread. Shows the menu below the component, inside parent when there is one (else
        on the desktop). The menu and its look stay alive until the popup has gone, and the popup
        goes with the component. */
    static void showBelow (std::shared_ptr<SettingsMenu> menu, juce::Component& target, juce::Component* parent);

    ModuleManager* moduleManager;
    CustomLookAndFeel look;
};

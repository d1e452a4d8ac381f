// The editor's context menu: an ordinary pop-up menu drawn in the editor's own look. Its owner
// fills it and says what the items do.
#pragma once

#include "GUI/ModuleBrowser.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ModuleBrowser::RightClickMenu : public juce::PopupMenu
{
public:
    class CustomLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        CustomLookAndFeel();

        /** Message thread. */
        void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
        void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                const juce::Colour* textColour) override;
        juce::Font getPopupMenuFont() override;

        const juce::Colour itemFill;
        const juce::Colour itemText { 0xffcccccc };
        const juce::Colour highlightFill { 0xff514d59 };
        const juce::Colour highlightText { 0xffffffff };
        const juce::Font font;
    };

    /** Message thread. */
    RightClickMenu();
    /** Message thread. A window of this menu that is still open is dismissed first (its
        callback then gets 0), so nothing draws with or calls into what goes. */
    ~RightClickMenu();

    /** Message thread. showMenuAsync, tracking whether its window is still open. The
        callback's owner must guard it against its own deletion. */
    void showAsync (const Options& options, std::function<void (int)> callback);
    /** Message thread. Whether a window shown by showAsync is open. */
    bool isShowing() const { return *openWindows > 0; }

    CustomLookAndFeel& getCustomLookAndFeel() { return lookAndFeel; }

private:
    CustomLookAndFeel lookAndFeel;
    // Shared with the windows' callbacks, which may outlive the menu.
    std::shared_ptr<int> openWindows = std::make_shared<int> (0);

    JUCE_DECLARE_NON_COPYABLE (RightClickMenu)
};

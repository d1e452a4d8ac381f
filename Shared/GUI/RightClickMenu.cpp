/*
 * Draws the context menu in the theme's fill and font and counts its open windows so that it can
 * close them before it goes. Items other than separators are centred text on a fill that changes
 * on highlight, and a ticked item adds a white dash; separators are left to LookAndFeel_V4.
 * showAsync raises a shared counter, each window's callback lowers it, and isShowing and the
 * destructor read it.
 */
#include "GUI/RightClickMenu.h"

#include "GUI/Theme.h"

ModuleBrowser::RightClickMenu::CustomLookAndFeel::CustomLookAndFeel()
    : itemFill (Theme::menuFill), font (juce::Font (Theme::fontRegular).withHeight (12.0f))
{
}

void ModuleBrowser::RightClickMenu::CustomLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.setColour (itemFill);
    g.fillRect (0, 0, width, height);
}

void ModuleBrowser::RightClickMenu::CustomLookAndFeel::drawPopupMenuItem (
    juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive, bool isHighlighted,
    bool isTicked, bool hasSubMenu, const juce::String& itemTextString, const juce::String& shortcutKeyText,
    const juce::Drawable* icon, const juce::Colour* textColour)
{
    if (isSeparator)
    {
        juce::LookAndFeel_V4::drawPopupMenuItem (g, area, isSeparator, isActive, isHighlighted, isTicked, hasSubMenu,
                                                 itemTextString, shortcutKeyText, icon, textColour);
        return;
    }

    g.setFont (font);
    g.setColour (isHighlighted ? highlightFill : itemFill);
    g.fillRect (area);
    g.setColour (isHighlighted ? highlightText : itemText);
    g.drawText (itemTextString, area, juce::Justification::centred, true);

    if (isTicked)
    {
        // A dash centred in the item's left tenth.
        const int width = area.getWidth();
        // For a 200 px item: 200 - 180 - 6 = 14, halved to 7, so the 6 px dash spans 7 to 13
        // within the first 20 px.
        const int x = area.getX() + (width - (int) (width * 0.9) - 6) / 2;
        g.setColour (juce::Colours::white);
        g.fillRect (juce::Rectangle<float> ((float) x, (float) area.getY() + (float) (area.getHeight() - 2) * 0.5f, 6.0f, 2.0f));
    }
}

juce::Font ModuleBrowser::RightClickMenu::CustomLookAndFeel::getPopupMenuFont()
{
    return font;
}

ModuleBrowser::RightClickMenu::RightClickMenu()
{
    setLookAndFeel (&lookAndFeel);
}

ModuleBrowser::RightClickMenu::~RightClickMenu()
{
    // dismissAllActiveMenus closes every open JUCE popup menu, not only the ones this menu showed.
    if (*openWindows > 0)
        juce::PopupMenu::dismissAllActiveMenus();
    // The look is a member destroyed after this body runs, so the menu's pointer to it is cleared
    // first.
    setLookAndFeel (nullptr);
}

void ModuleBrowser::RightClickMenu::showAsync (const Options& options, std::function<void (int)> callback)
{
    ++*openWindows;
    // The lambda holds its own copy of the counter, so the decrement stays valid after the menu is
    // deleted.
    showMenuAsync (options, [windows = openWindows, callback = std::move (callback)] (int result) {
        // The count drops before the callback runs, so a callback that asks isShowing already sees
        // this window as closed.
        --*windows;
        if (callback)
            callback (result);
    });
}

/*
 * Builds the instance-wide menu with two items that act on the module manager, and keeps the menu
 * alive while its popup is open. Every item is drawn the same way: centred text on the menu fill,
 * with highlight colours. Separators, ticks, shortcuts and icons are not drawn. showBelow hands
 * the shared menu to the popup's callback, which owns it until the popup closes.
 */
#include "GUI/SettingsMenu.h"

#include "GUI/Theme.h"

SettingsMenu::CustomLookAndFeel::CustomLookAndFeel()
    : menuFill (Theme::menuFill), font (juce::Font (Theme::fontRegular).withHeight (15.0f))
{
}

void SettingsMenu::CustomLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.setColour (menuFill);
    g.fillRect (0, 0, width, height);
}

void SettingsMenu::CustomLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool, bool,
                                                         bool isHighlighted, bool, bool, const juce::String& text,
                                                         const juce::String&, const juce::Drawable*, const juce::Colour*)
{
    g.setColour (isHighlighted ? highlightColour : menuFill);
    g.fillRect (area);
    g.setColour (isHighlighted ? highlightTextColour : itemTextColour);
    g.setFont (getPopupMenuFont());
    g.drawText (text, area, juce::Justification::centred, true);
}

SettingsMenu::SettingsMenu (ModuleManager& m) : moduleManager (&m)
{
    setLookAndFeel (&look);
    // If the manager is destroyed while the menu is open, both items do nothing.
    juce::WeakReference<ModuleManager> manager (&m);
    addItem ("Unlink all followers", [manager]
    {
        if (auto* modules = manager.get())
            modules->unlinkFollowers();
    });
    addItem ("Rescan all plugins", [manager]
    {
        if (auto* modules = manager.get())
            modules->reloadKnownPlugins (true);
    });
}

// Clears the look pointer before the look member is destroyed after this body.
SettingsMenu::~SettingsMenu() { setLookAndFeel (nullptr); }

void SettingsMenu::showBelow (std::shared_ptr<SettingsMenu> menu, juce::Component& target, juce::Component* parent)
{
    // The popup draws with the menu's look until it is deleted, which happens before the
    // callback holding the menu is.
    auto options = juce::PopupMenu::Options().withTargetComponent (&target).withDeletionCheck (target).withParentComponent (parent);
    // This is read before the move below empties menu.
    auto* shown = menu.get();
    shown->showMenuAsync (options, [keep = std::move (menu)] (int) {});
}

// The toggle of the global bypass. Its right-click menu chooses which bypass parameter it drives:
// "bypass_param" (the Leader and its Followers, mode 0) or "individual_bypass" (this instance
// only, any other mode), kept in the parameter tree's "selected_bypass_mode".
#pragma once

#include "GUI/RightClickMenu.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class ModuleManager;
class ParameterManager;

class BypassButton : public juce::ToggleButton
{
public:
    /** The menu's item ids. */
    enum MenuItem : int
    {
        leaderAndFollowersItem = 1,
        leaderItem = 2
    };

    /** The mode kept in the parameter tree and chosen with the menu. */
    static constexpr int chosenMode = -1;

    /** Message thread. Set up whole: clicking toggles it and it attaches to its mode's parameter.
        fixedMode chosenMode: the mode is read from the parameter tree (0 when absent) and the
        right-click menu changes it; any other: that mode for good, without the menu, and the
        tree is neither read nor written. Both managers must outlive it. */
    BypassButton (ModuleManager& moduleManager, ParameterManager& parameterManager, int fixedMode = chosenMode);
    ~BypassButton() override;

    /** Message thread. Replaces the attachment with one to the current mode's parameter. */
    void attach();
    /** Message thread. What choosing the menu's item does (leaderAndFollowersItem or leaderItem):
        the new mode takes the bypass state over and the other parameter is let go (0). */
    void chooseMode (int menuItem);

    int getMode() const { return mode; }
    /** The identifier of the parameter the button drives. */
    juce::String getParameterID() const;
    ModuleBrowser::RightClickMenu& getMenu() { return menu; }

    /** Message thread. A right-button press opens the mode menu; any other goes to the toggle. */
    void mouseDown (const juce::MouseEvent& event) override;
    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    /** Message thread. Fills the menu for the current mode. */
    void fillMenu();

    int mode = 0;
    bool modeFixed = false;
    ModuleManager* moduleManager;
    ParameterManager* parameterManager;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> attachment;
    ModuleBrowser::RightClickMenu menu;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BypassButton)
};

// The strip at the top of the Leader's editor: the header artwork with the two logos, and the box
// of the presets in the presets folder, whose first entry saves the current state as a preset.
#pragma once

#include "GUI/Dialogs.h"
#include "GUI/TriggerButton.h"
#include "Module/ModuleManager.h"
#include "Preset/PresetManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SettingsMenu;

/** The strip's artwork, the header image and the two logos, as the preset bar draws it and the
    Follower's editor draws it over its view. */
struct HeaderArt
{
    /** Message thread. */
    HeaderArt();
    /** Message thread. Into the strip at the top of bounds, 65 high, over the theme's background. */
    void paint (juce::Graphics& g, juce::Rectangle<int> bounds) const;

    static constexpr int height = 65;
    std::unique_ptr<juce::Drawable> productLogo, companyLogo;
    juce::Image headerImage;
};

class PresetBar : public juce::Component,
                  public PresetManager::Listener
{
public:
    static constexpr int saveItemId = 1;

    class PresetComboBox : public juce::ComboBox
    {
    public:
        class CustomLookAndFeel : public juce::LookAndFeel_V4
        {
        public:
            CustomLookAndFeel();

            void drawComboBox (juce::Graphics& g, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                               int buttonH, juce::ComboBox& box) override;
            void positionComboBoxText (juce::ComboBox&, juce::Label& label) override { label.setBounds ({}); }
            juce::Font getComboBoxFont (juce::ComboBox&) override { return font; }
            juce::Font getPopupMenuFont() override { return font; }
            juce::PopupMenu::Options getOptionsForComboBoxPopupMenu (juce::ComboBox& box, juce::Label& label) override;
            void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
            void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                    bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                    const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                    const juce::Colour* textColour) override;
            void preparePopupMenuWindow (juce::Component& window) override { window.setOpaque (false); }
            int getPopupMenuBorderSize() override { return 0; }

            const juce::Colour menuLight;
            const juce::Colour itemTextColour { juce::Colour::fromString ("FFE7E6E6") };
            const juce::Colour highlightColour { juce::Colour::fromString ("ff43424F") };
            const juce::Colour highlightTextColour { juce::Colour::fromString ("FFE7E6E6") };
            std::unique_ptr<juce::Drawable> closedArrow, openArrow;
            juce::Image boxImage, openBoxImage;
            juce::Font font;
            const int itemHeight = 22;
            juce::String lastItemText;
        };

        /** Message thread. */
        explicit PresetComboBox (PresetBar& bar);
        ~PresetComboBox() override;

        /** Message thread. The folder is read again first: another instance may have saved a
            preset since. */
        void showPopup() override;

        CustomLookAndFeel look;

    private:
        PresetBar& bar;
    };

    /** Message thread. */
    PresetBar (ModuleManager& moduleManager, PresetManager& presetManager, Dialogs& dialogs);
    ~PresetBar() override;

    void resized() override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& event) override;

    // The preset manager's events: message thread.
    void onPresetList (const std::vector<PresetManager::FileListEntry>& presets) override;
    void onPresetLoaded (std::string name, int index) override;
    void onPresetSaved (std::string name) override;
    void onPresetRestored (std::string name) override;

    /** Message thread. A chosen item of the box: "Save Preset" opens the save dialog, a preset
        loads. */
    void handleItem (int itemId);
    /** Message thread. The name the save dialog suggests: the current preset's. */
    juce::String suggestedName() const;
    /** Message thread. A new save dialog in the presets folder, suggesting suggestedName();
        the one before goes (closing it, if open). */
    void createFileChooser();
    /** Message thread. The save dialog's file saved as a preset. A name typed without the
        presets' extension names another file than the one the dialog warned about: when that
        one exists, the user is asked first (replaceQuestion). */
    void saveChosenFile (const juce::File& chosen);
    /** Message thread. Saves to that file; a failure is told in an alert. */
    void saveToFile (const juce::File& target);
    /** Message thread. The panel that asks for a preset name, holding text; Return saves. A
        name that another preset's file has is only saved over it once the user has been told
        and presses Return on it again (replacing). */
    void askForName (const juce::String& text, const juce::String& title = {}, const juce::String& replacing = {});

    static constexpr const char* replaceTitle = "That preset exists: Return replaces it";
    static constexpr const char* chooserTitle = "Choose output file location...";
    static constexpr const char* replaceQuestionTitle = "File already exists";
    /** Message thread. The settings button's menu, open below it. */
    void showSettings();

    ModuleManager* moduleManager;
    PresetManager* presetManager;
    Dialogs* dialogs;
    HeaderArt header;
    PresetComboBox presetBox { *this };
    TriggerButton saveButton, settingsButton;
    /** The save dialog; it goes with the bar, closing it if it is open. */
    std::unique_ptr<juce::FileChooser> fileChooser;
    /** Whether a preset should replace an existing file, while that is asked; it goes with the
        bar. */
    std::unique_ptr<juce::AlertWindow> replaceQuestion;

private:
    /** The settings menu while it is open (its popup holds it). */
    std::weak_ptr<SettingsMenu> openSettings;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetBar)
    JUCE_DECLARE_NON_COPYABLE (PresetBar)
};

// The main page of an editor: the ten module slots stacked in a scrolling group, the list's name,
// the group box, the macro strip, the SYNC and bypass buttons and the buttons of the other pages.
// Variant 1 is the Leader's; variant 2 the Follower's, which shows the mirrored list read-only,
// links through its group box and link button and locks the slots' controls while linked.
#pragma once

#include "GUI/BypassButton.h"
#include "GUI/Dialogs.h"
#include "GUI/DryWetSlider.h"
#include "GUI/MacroBrowser.h"
#include "GUI/ModuleBrowser.h"
#include "GUI/PeakMeter.h"
#include "GUI/PowerButton.h"
#include "GUI/RmsMeter.h"
#include "GUI/TooltipLnf.h"
#include "GUI/TriggerButton.h"
#include "Link/FollowerLink.h"
#include "Link/LeaderLink.h"
#include "Module/ChainProcessor.h"
#include "Module/PluginWindowFactory.h"
#include "Net/Broadcast.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <type_traits>

namespace ModuleKorvelVariant
{
constexpr int leader = 1, follower = 2;
/** The link a view of the variant shows and drives. */
template <int Variant>
using Link = std::conditional_t<Variant == follower, FollowerLink, LeaderLink>;
} // namespace ModuleKorvelVariant

class ExternalPluginWindow;

template <int Variant>
class ModuleKorvel : public juce::Component,
                     public ModuleManager::Listener,
                     public juce::ComponentListener,
                     public juce::AudioProcessorValueTreeState::Listener,
                     public ModuleKorvelVariant::Link<Variant>::Listener,
                     private juce::Timer
{
public:
    using Link = ModuleKorvelVariant::Link<Variant>;
    static constexpr bool isFollower = Variant == ModuleKorvelVariant::follower;

    /** A plain holder of the slots, scrolled by the viewport. */
    class SlotGroupComp : public juce::Component
    {
    };

    /** The pill behind the list's name while it is edited, and a caret of the text colour. */
    class TextEditorLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        TextEditorLookAndFeel();
        void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
        void drawTextEditorOutline (juce::Graphics&, int, int, juce::TextEditor&) override {}
        juce::CaretComponent* createCaretComponent (juce::Component* keyFocusOwner) override;

        juce::Image pill;
    };

    /** Lies over the main page while another page shows; a click on it goes back. */
    class OpacityLayer : public juce::Component
    {
    public:
        OpacityLayer (ModuleKorvel& view, ModuleManager& modules);
        void mouseDown (const juce::MouseEvent&) override;
        void paint (juce::Graphics& g) override;

    private:
        ModuleKorvel& view;
        ModuleManager& modules;
        juce::Font font;
    };

    /** The group box: the Leader's group, the 15 groups with their Leaders' names, the unlink;
        in the Follower's view the group it follows, without the unlink. */
    class KorvelComboBox : public juce::ComboBox
    {
    public:
        class CustomLookAndFeel : public juce::LookAndFeel_V4
        {
        public:
            CustomLookAndFeel();

            void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                               int buttonW, int buttonH, juce::ComboBox& box) override;
            juce::Font getComboBoxFont (juce::ComboBox&) override { return font; }
            juce::Font getPopupMenuFont() override { return font; }
            void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override;
            /** The box draws that text itself. */
            void drawComboBoxTextWhenNothingSelected (juce::Graphics&, juce::ComboBox&, juce::Label&) override {}
            juce::PopupMenu::Options getOptionsForComboBoxPopupMenu (juce::ComboBox& box, juce::Label& label) override;
            void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
            void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                    bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                    const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                    const juce::Colour* textColour) override;
            void preparePopupMenuWindow (juce::Component& window) override { window.setOpaque (false); }
            int getPopupMenuBorderSize() override { return 0; }

            const juce::Colour transparent { juce::Colours::transparentBlack }, white { juce::Colours::white };
            const juce::Colour boxColour { juce::Colour (66, 63, 73) };
            const juce::Colour itemText { juce::Colour::fromString ("FFE7E6E6") };
            const juce::Colour highlightedItem { juce::Colour::fromString ("ff43424F") };
            const juce::Colour highlightedItemText { juce::Colour::fromString ("FFE7E6E6") };
            juce::Font font;
            juce::Image closedImage, openImage;
            std::unique_ptr<juce::Drawable> closedArrow, openArrow;
            const int itemHeight = 22;
            juce::String firstItemText;
        };

        explicit KorvelComboBox (ModuleKorvel& view);
        ~KorvelComboBox() override;

        juce::String getTooltip() override;
        /** Message thread. The registry is read on the server's registry thread (never here:
            it may wait for another process's lock), then the items are refreshed and the popup
            opens. */
        void showPopup() override;
        /** Message thread. "Unlink Followers" (not in the Follower's view) and the 15 groups,
            named after the entries given. */
        void refreshItems (const juce::Array<Net::Broadcast::Entry>& entries);
        /** Message thread. The registry is read off this thread, then the items are refreshed
            and, when asked, the popup opens. */
        void refreshFromRegistry (bool thenShowPopup);

        static constexpr int unlinkItemId = 17;

        CustomLookAndFeel look;

    private:
        ModuleKorvel& view;
        JUCE_DECLARE_WEAK_REFERENCEABLE (KorvelComboBox)
    };

    /** The strip of the first five macros: a toggle row that slides up to show their knobs. */
    class MacroControls : public juce::Component
    {
    public:
        class MacroToggleButton : public juce::ToggleButton
        {
        public:
            MacroToggleButton();
            void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

            juce::Image downGrey, downWhite, upGrey, upWhite;
        };

        MacroControls (ModuleManager& modules, juce::AudioProcessorValueTreeState& state);

        void paint (juce::Graphics& g) override;
        void resized() override;

        /** Message thread. Where the strip lies in a view of that width: collapsed while the
            toggle is on. */
        juce::Rectangle<int> boundsFor (int viewWidth) const;
        /** Message thread. The toggle's action: slides to the other state. */
        void animate (int viewWidth);

        const int stripHeight = 15;
        MacroToggleButton toggle;
        juce::Font font;
        const int count = 5;
        juce::OwnedArray<DryWetSlider> sliders;
        ModuleManager* moduleManager;
        juce::ComponentAnimator stripAnimator;
    };

    /** What a slot shows of its module's description; given no size in this view. */
    class ExternalPluginSlot : public juce::Component
    {
    public:
        explicit ExternalPluginSlot (const juce::var& info) : info (info) {}
        void paint (juce::Graphics& g) override;

        juce::var info;
    };

    class ModuleSlot;

    /** The soft shadow behind one slot, following it. */
    class ModuleShadow : public juce::Component,
                         public juce::ComponentListener
    {
    public:
        explicit ModuleShadow (ModuleSlot& slot);
        ~ModuleShadow() override;

        void componentMovedOrResized (juce::Component& component, bool moved, bool resized) override;
        void componentBroughtToFront (juce::Component& component) override;
        void componentVisibilityChanged (juce::Component& component) override;
        void paint (juce::Graphics& g) override;

    private:
        juce::Component::SafePointer<ModuleSlot> slot;
    };

    /** One module slot: number, name, meters and the controls of the slot's six parameters. */
    class ModuleSlot : public juce::Component
    {
    public:
        /** Message thread. */
        ModuleSlot (int index, ModuleKorvel& view, ModuleManager& modules);
        ~ModuleSlot() override;

        /** Message thread. After the model changed this slot. */
        void update();
        /** Message thread. Binds the six controls to this slot's letter (none when empty). */
        void attachParameters();
        /** Message thread. Lets go of the six parameters (before a move). */
        void detachParameters();
        /** Message thread. Shows the hosted plug-in's window, made on the first call. */
        void openWindow();
        /** Message thread. The window, once opened (until the slot next updates). */
        ExternalPluginWindow* getWindow() const;
        bool hasVisibleWindow() const;
        void hideWindow();

        bool showsModule() const { return ! info.isVoid(); }
        bool isHovered();
        /** Where the slot is going (or is, when it is not moving). */
        juce::Rectangle<int> destination();
        void animateTo (juce::Rectangle<int> target);

        void mouseMove (const juce::MouseEvent& event) override;
        void mouseEnter (const juce::MouseEvent& event) override;
        void mouseExit (const juce::MouseEvent& event) override;
        void mouseDown (const juce::MouseEvent& event) override;
        void mouseDrag (const juce::MouseEvent& event) override;
        void mouseUp (const juce::MouseEvent& event) override;
        void paint (juce::Graphics& g) override;
        void resized() override;

        static juce::String numberText (int index);

        int index;
        juce::var info;
        ModuleManager* moduleManager;
        ModuleKorvel* view;
        juce::ComponentDragger dragger;
        juce::ComponentAnimator animator;
        juce::Font numberFont;
        std::unique_ptr<juce::Drawable> grip;
        juce::Rectangle<int> targetBounds;
        juce::Array<juce::Rectangle<int>> lines;
        juce::Rectangle<int> numberArea, powerArea, nameArea, replaceArea, peakArea, rmsArea, expandArea, removeArea, lowerRow;
        bool expanded = false;
        std::unique_ptr<PluginWindowFactory::Window> window;
        std::unique_ptr<ExternalPluginSlot> infoComponent;
        PowerButton powerButton { PowerButton::onOff };
        DryWetSlider drySlider { "Dry" }, wetSlider { "Wet" }, inSlider { "In" };
        PowerButton parallelButton { PowerButton::onOff };
        PowerButton expandButton { PowerButton::disclosure };
        TriggerButton replaceButton, removeButton;
        PeakMeter peakMeter;
        RmsMeter rmsMeter;

    private:
        void expand();
        juce::Point<int> downPosition;
        bool dragging = false;
    };

    /** Message thread. link: the Leader's link (its group, registry and retry), or the
        Follower's (its client, registry and groups). */
    ModuleKorvel (ChainProcessor& processor, Link& link, ModuleManager& moduleManager, Preferences& settings,
                  Dialogs& dialogs);
    ~ModuleKorvel() override;

    void mouseMove (const juce::MouseEvent& event) override;
    void mouseEnter (const juce::MouseEvent& event) override;
    void mouseExit (const juce::MouseEvent& event) override;
    void mouseDown (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

    // The model's events: message thread.
    void allModulesChanged() override;
    void moduleChanged (int index) override;
    /** The Leader's registered group (the Leader's view). */
    void groupChanged (int group);
    /** Linked or linking, or not (the Follower's view). */
    void linkStateChanged (bool linked);
    void nameChanged (juce::String name) override;
    void learnClicked (int letter) override;
    void macroLearnChanged (int row) override;
    void modulesSwapped (int a, int b) override;

    void componentMovedOrResized (juce::Component& component, bool moved, bool resized) override;
    /** Any thread: the two bypass parameters. Off the message thread it only raises a flag,
        which the message thread picks up; it never allocates or touches a component there. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    /** Message thread. */
    void updateAllSlots();
    void layoutSlots();
    void updateControls();
    void hideSlots();
    void showBrowser (int target);
    void showMacroTable();
    int findDropIndex (const juce::MouseEvent& event);
    void moveModule (int from, int to);
    void toggleAllWindows();
    void setParameterValue (const juce::String& parameterID, float plainValue);
    /** Message thread. The browser's choice of a plug-in for browserTarget. */
    void pluginChosen (const juce::PluginDescription& description);
    void startRename();
    void commitName();
    void endRename();
    /** The name field's focus-lost: commits the name and ends the rename when the focus went to
        another component; when the window lost the focus, stores the name typed so far and goes
        on renaming, as the focus comes back to the field. */
    void nameFocusLost();
    /** Message thread. A press heard while renaming: anywhere in this editor but the field, it
        commits the name. */
    void renamePressed (const juce::MouseEvent& event);
    /** Message thread. The dimming of every slot from the two bypass parameters now. */
    void updateDimming();
    /** Message thread. The alpha every slot shows, and ends its moves at. */
    float slotAlpha() const { return dimmed ? 0.5f : 1.0f; }

    // The Follower's view. Message thread.
    /** Selects group g in the box (1..15) and the button reads UNLINK; below 1 clears the
        selection, keeps what the box showed, marked unlinked, as the text it shows without a
        selection, and the button reads LINK. */
    void showGroup (int g);
    /** The link button's click: unlinks while linked, else links again to the last group. */
    void linkClicked();
    /** The user chose in the box: links to the group chosen. */
    void groupSelected();
    /** Whether the Follower is linked or linking now. */
    bool isLinked() const { return moduleManager->linked.load(); }
    /** Message thread. Whether a hosted plug-in's window opened now shows its "Learn" button: a
        linked Follower's macros are its Leader's. A window keeps what it was opened with. */
    bool windowOffersLearn() const { return ! isFollower || ! isLinked(); }

    ChainProcessor* processor;
    Link* link;
    ModuleManager* moduleManager;
    Preferences* settings;
    Dialogs* dialogs;

    /** The view's tooltips: none for a control that the dialog overlay covers (the framework
        only knows of modal components, and the component it takes to be under the mouse stays
        the one the last mouse event found, however long ago). */
    class TooltipWindow : public juce::TooltipWindow
    {
    public:
        /** Message thread. */
        TooltipWindow (juce::Component* parent, const Dialogs& overlay) : juce::TooltipWindow (parent, 700), dialogs (overlay) {}

        /** Message thread. */
        juce::String getTipFor (juce::Component& component) override;

    private:
        const Dialogs& dialogs;
    };

    TooltipLnf tooltipLook;
    TooltipWindow tooltipWindow { this, *dialogs };
    SlotGroupComp slotGroup;
    juce::Viewport slotViewport;
    juce::Array<juce::Rectangle<int>> dropZones;
    int moduleCount = 0;
    TextEditorLookAndFeel nameLook;
    juce::TextEditor nameEditor;
    FocusKeeper nameFocus { nameEditor, nameEditor };
    /** While renaming: hears every press in any window of ours, wherever it lands. */
    struct PressListener : juce::MouseListener
    {
        std::function<void (const juce::MouseEvent&)> onPress;
        void mouseDown (const juce::MouseEvent& event) override { if (onPress) onPress (event); }
    };
    PressListener renamePresses;
    TriggerButton renameButton;
    KorvelComboBox groupBox { *this };
    juce::OwnedArray<ModuleSlot> slots;
    juce::OwnedArray<ModuleShadow> shadows;
    juce::Font labelFont, nameFont;
    int browserTarget = -1;
    OpacityLayer opacityLayer;
    ModuleBrowser moduleBrowser;
    MacroControls macroControls;
    TriggerButton backButton, macroButton, addButton;
    juce::ComponentAnimator animator;
    TriggerButton syncButton;
    BypassButton bypassButton;
    TriggerButton browserButton;
    /** The Follower's view only. */
    TriggerButton linkButton;
    MacroBrowser macroTable;
    std::unique_ptr<juce::Drawable> emblem;

    static constexpr int slotAnimationMs = 150;
    static constexpr int stripAnimationMs = 250;
    static constexpr int dimmingCheckMs = 20;

private:
    void timerCallback() override;
    /** Message thread. The group of the server's registered entry, -1 for none. */
    int registeredGroup() const;
    /** Message thread. The group choice of the box. */
    void groupChosen();
    void animateAddButton (bool entering);

    std::atomic<bool> dimmingPending { false };
    bool dimmed = false;
    juce::String pendingName;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ModuleKorvel)
    JUCE_DECLARE_NON_COPYABLE (ModuleKorvel)
};

extern template class ModuleKorvel<1>;
extern template class ModuleKorvel<2>;

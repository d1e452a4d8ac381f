// The macro table: the module manager's 25 mapping rows, each tying a macro to one parameter of
// one hosted plug-in between a min and a max, and a row's Learn switch. It keeps no mapping of
// its own: every edit goes to the manager and the rows are redrawn from what it reports.
#pragma once

#include "GUI/TriggerButton.h"
#include "Module/ModuleManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>

class MacroBrowser : public juce::Component,
                     public ModuleManager::Listener,
                     public juce::TableListBoxModel
{
public:
    static constexpr int numRows = ModuleManager::numMappingRows;

    enum ColumnId
    {
        sourceColumn = 1,
        pluginColumn = 2,
        parameterColumn = 3,
        minColumn = 4,
        maxColumn = 5,
        learnColumn = 6,
        spacerColumn = 7
    };

    class ParameterListBox : public juce::TableListBox
    {
    public:
        class ScrollLookAndFeel : public juce::LookAndFeel_V4
        {
        public:
            explicit ScrollLookAndFeel (MacroBrowser& p) : panel (&p) {}
            void drawScrollbar (juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height, bool vertical,
                                int thumbStart, int thumbSize, bool mouseOver, bool mouseDown) override;

            MacroBrowser* panel;
        };

        class Header : public juce::TableHeaderComponent,
                       public juce::TooltipClient
        {
        public:
            class CustomLookAndFeel : public juce::LookAndFeel_V4
            {
            public:
                explicit CustomLookAndFeel (Header& h) : header (&h) {}
                void drawTableHeaderBackground (juce::Graphics&, juce::TableHeaderComponent&) override {}
                void drawTableHeaderColumn (juce::Graphics& g, juce::TableHeaderComponent& header, const juce::String& name,
                                            int columnId, int width, int height, bool mouseOver, bool mouseDown,
                                            int flags) override;

                Header* header;
            };

            /** Message thread. */
            explicit Header (MacroBrowser& panel);
            ~Header() override;

            juce::String getTooltip() override;
            /** The tooltip of a column id; empty for the spacer and anything else. */
            static juce::String tooltipFor (int columnId);

            MacroBrowser* panel;
            CustomLookAndFeel look { *this };
        };

        /** Message thread. */
        ParameterListBox (MacroBrowser& panel, juce::TableListBoxModel* model);
        ~ParameterListBox() override;

        void resized() override;

        MacroBrowser* panel;
        ScrollLookAndFeel scrollLook;
    };

    class ParameterComboBox : public juce::ComboBox
    {
    public:
        /** Only the text, in the panel's colours; no frame, no arrow. */
        class CustomLookAndFeel : public juce::LookAndFeel_V4
        {
        public:
            explicit CustomLookAndFeel (ParameterComboBox& b) : box (&b) {}

            void drawComboBox (juce::Graphics& g, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                               int buttonH, juce::ComboBox& box) override;
            void positionComboBoxText (juce::ComboBox&, juce::Label& label) override { label.setBounds ({}); }
            juce::Font getComboBoxFont (juce::ComboBox&) override;
            juce::Font getPopupMenuFont() override;
            void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
            void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                    bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                    const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                    const juce::Colour* textColour) override;

            ParameterComboBox* box;
        };

        /** Message thread. */
        explicit ParameterComboBox (MacroBrowser& panel);
        ~ParameterComboBox() override;

        MacroBrowser* panel;
        CustomLookAndFeel look { *this };
    };

    class ParameterSlider : public juce::Slider,
                            public juce::TextEditor::Listener
    {
    public:
        class ParameterSliderLnf : public juce::LookAndFeel_V4
        {
        public:
            juce::Label* createSliderTextBox (juce::Slider& slider) override;

            juce::Font font;
        };

        /** Message thread. Bound to the host parameter of that ID (a row's "_min" or "_max"). */
        ParameterSlider (MacroBrowser& panel, const juce::String& parameterID);
        ~ParameterSlider() override;

        /** A value's text: its whole percent, as shown to the user. */
        static juce::String percentText (double value);

        MacroBrowser* panel;
        juce::String parameterID;
        ParameterSliderLnf look;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;
    };

    class ParameterLearn : public juce::Component
    {
    public:
        /** Message thread. */
        explicit ParameterLearn (MacroBrowser& panel);
        void resized() override;

        /** May be empty. */
        std::function<void()> onLearn;
        MacroBrowser* panel;
        TriggerButton learnButton;
    };

    /** The table's own holder of one cell's component, which the panel owns. */
    class Cell : public juce::Component
    {
    public:
        Cell();
        void resized() override;

        juce::Component::SafePointer<juce::Component> content;
    };

    /** Message thread. state: the host parameters the rows' min and max sliders move. */
    MacroBrowser (ModuleManager& moduleManager, juce::AudioProcessorValueTreeState& state);
    ~MacroBrowser() override;

    // The table's model: message thread.
    int getNumRows() override { return numRows; }
    void paintRowBackground (juce::Graphics& g, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics& g, int row, int column, int width, int height, bool selected) override;
    juce::Component* refreshComponentForCell (int row, int column, bool selected, juce::Component* existing) override;

    // The manager's events: message thread.
    void moduleLoaded (int) override { updateRows(); }
    void macroMappingsChanged (MacroMappingTable) override { updateRows(); }
    void macroLearnChanged (int row) override;
    void learnClicked (int letter) override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;

    /** Message thread. The component of a row's cell, made when missing; nullptr for the spacer
        and for anything outside the table. */
    juce::Component* getCellComponent (int row, int columnId);
    /** Message thread. Every cell component is deleted and the rows are shown again from the
        manager. Asked for while a cell's own handler runs, it happens once that has returned. */
    void updateRows();
    /** Message thread. Deletes every cell component. */
    void clearCells();
    /** Message thread. The row's Parameter box lists the parameters of the module its Plug-In
        box names. */
    void fillParameterBox (int row);

    int getLearningRow() const { return learningRow; }
    int getFirstFreeRow() const { return firstFreeRow; }
    ParameterListBox& getTable() { return table; }

    const juce::Colour listBackground { juce::Colours::transparentBlack };
    const juce::Colour stripColour;
    const juce::Colour textColour { juce::Colours::white };
    const juce::Colour menuColour { juce::Colour (66, 63, 73) };
    const juce::Colour menuTextColour { juce::Colour::fromString ("FFCCCCCC") };
    const juce::Colour menuHighlightColour { juce::Colour (81, 77, 89) };
    const juce::Colour menuHighlightTextColour { juce::Colour::fromString ("FFFFFFFF") };
    const juce::Colour scrollThumbColour { juce::Colour::fromString ("ff51505B") };

    ModuleManager* moduleManager;
    juce::AudioProcessorValueTreeState* state;
    juce::Font cellFont, headerFont;
    juce::Image rowImage, learningRowImage;

    std::array<std::unique_ptr<ParameterComboBox>, numRows> sourceBoxes, pluginBoxes, parameterBoxes;
    std::array<std::unique_ptr<ParameterSlider>, numRows> minSliders, maxSliders;
    std::array<std::unique_ptr<ParameterLearn>, numRows> learnCells;

private:
    /** A Source or Parameter box of the row changed. */
    void rowEdited (int row);
    /** The Plug-In box of the row changed. */
    void pluginChosen (int row);
    void learnPressed (int row);

    /** Held while a cell's handler runs: the rows are not rebuilt under it. */
    struct InHandler
    {
        explicit InHandler (MacroBrowser& p) : panel (p) { ++panel.handlerDepth; }
        ~InHandler();
        MacroBrowser& panel;
    };

    int learningRow = -1;
    int firstFreeRow = -1;
    int handlerDepth = 0;
    bool updatePending = false;
    ParameterListBox table;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MacroBrowser)
    JUCE_DECLARE_NON_COPYABLE (MacroBrowser)
};

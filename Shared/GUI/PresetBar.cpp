/*
 * Builds the preset strip: the header art, a combo box the look draws itself, and the save and
 * settings buttons. The preset manager's events rebuild the list or set the box's text. Each menu
 * item carries an ItemCallback that passes its id to handleItem. Id 1 opens an asynchronous save
 * dialog whose result goes through saveChosenFile. Each other id is a preset's list index plus 2.
 */
#include "GUI/PresetBar.h"

#include "GUI/Artwork.h"
#include "GUI/SettingsMenu.h"
#include "GUI/Theme.h"
#include "Platform/DataFolder.h"
#include "Platform/Invariant.h"

namespace
{
/** A preset item: loads its preset, or asks for a name; "Save Preset" leaves the box's text. */
class ItemCallback : public juce::PopupMenu::CustomCallback
{
public:
    ItemCallback (int id, PresetBar& b) : itemId (id), bar (&b) {}

    bool menuItemTriggered() override
    {
        KORVEL_INVARIANT (itemId >= 0);
        if (bar == nullptr)
            return false;
        bar->handleItem (itemId);
        // False makes the menu end as if nothing was picked, so the box keeps its text. That
        // happens for the save item and when the bar is already gone; a preset's id goes on to
        // select it.
        return itemId != PresetBar::saveItemId;
    }

    int itemId;
    // The menu may outlive the bar.
    juce::WeakReference<PresetBar> bar;
};

juce::String toString (const std::string& text) { return juce::String::fromUTF8 (text.c_str()); }
} // namespace

//==============================================================================
PresetBar::PresetComboBox::CustomLookAndFeel::CustomLookAndFeel()
    : menuLight (Theme::menuLight), closedArrow (Artwork::icon (Artwork::Icon::comboClosed)),
      openArrow (Artwork::icon (Artwork::Icon::comboOpen)), boxImage (Artwork::image (Artwork::Bitmap::presetBox)),
      openBoxImage (Artwork::image (Artwork::Bitmap::presetBoxOpen)), font (juce::Font (Theme::fontRegular).withHeight (12.0f))
{
}

// The label gets empty bounds from positionComboBoxText, so this draws the whole box. It draws the
// stretched image (the open one while the popup shows), then the text centred over all of it, then
// the arrow at a fixed spot, whitened under the mouse.
void PresetBar::PresetComboBox::CustomLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int,
                                                                  int, int, juce::ComboBox& box)
{
    const bool open = box.isPopupActive();
    const juce::Rectangle<float> area (0.0f, 0.0f, (float) width, (float) height);
    g.drawImage (open ? openBoxImage : boxImage, area, juce::RectanglePlacement::stretchToFit);

    g.setColour (menuLight);
    g.setFont (font);
    g.drawText (box.getText(), area, juce::Justification::centred, true);

    auto arrow = (open ? openArrow : closedArrow)->createCopy();
    if (box.isMouseOver (true))
        arrow->replaceColour (juce::Colour::fromString ("ffD9D9D9"), juce::Colours::white);
    arrow->drawWithin (g, { 177.0f, 6.0f, 10.0f, 10.0f }, juce::RectanglePlacement::centred, 1.0f);
}

juce::PopupMenu::Options PresetBar::PresetComboBox::CustomLookAndFeel::getOptionsForComboBoxPopupMenu (juce::ComboBox& box,
                                                                                                         juce::Label& label)
{
    auto options = juce::LookAndFeel_V4::getOptionsForComboBoxPopupMenu (box, label);
    // The popup goes into the bar's parent, where the settings menu also goes.
    if (auto* parent = box.getParentComponent())
        options = options.withParentComponent (parent->getParentComponent());
    // It opens over the box's screen area, moved 1 pixel right and 1 up.
    const auto screen = box.getScreenBounds().translated (1, -1);
    options = options.withTargetScreenArea (screen.withWidth (juce::jmax (0, screen.getWidth())))
                  .withStandardItemHeight (itemHeight);
    // Noted so drawPopupMenuItem can tell the bottom row by its text.
    if (box.getNumItems() > 0)
        lastItemText = box.getItemText (box.getNumItems() - 1);
    return options;
}

void PresetBar::PresetComboBox::CustomLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // One band per whole row: a 70-high window with 22-high rows gives 3 bands and leaves the last
    // 4 pixels undrawn.
    const int rows = height / itemHeight;
    for (int row = 0; row < rows; ++row)
    {
        const juce::Rectangle<float> r (0.0f, (float) (row * itemHeight), (float) width, (float) itemHeight);
        g.setColour (Theme::comboMenuBackground);
        if (row == rows - 1)
        {
            // The list ends in rounded corners.
            g.fillRect (r.withHeight (r.getHeight() / 2.0f));
            // Over the square top half, only the two bottom corners come out rounded.
            g.fillRoundedRectangle (r, 11.0f);
        }
        else
            g.fillRect (r);
        g.setColour (juce::Colour::fromString ("ff343340"));
        g.drawHorizontalLine (row * itemHeight, 0.0f, (float) width);
    }
}

void PresetBar::PresetComboBox::CustomLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                                      bool, bool, bool isHighlighted, bool, bool,
                                                                      const juce::String& text, const juce::String&,
                                                                      const juce::Drawable*, const juce::Colour*)
{
    // The text area starts one pixel down, below the line the background draws at each row's top.
    const auto textArea = juce::Rectangle<int> (area.getX(), area.getY() + 1, area.getWidth(), area.getHeight() - 1).toFloat();
    if (isHighlighted)
    {
        g.setColour (highlightColour);
        // The bottom item's highlight is rounded the way the background's last row is; the square
        // part is at most half a row, 11 pixels.
        if (text == lastItemText)
        {
            const float square = juce::jmin (textArea.getHeight(), (float) itemHeight / 2.0f);
            g.fillRect (textArea.withHeight (square));
            g.fillRoundedRectangle (textArea, 11.0f);
        }
        else
            g.fillRect (textArea);
        g.setColour (highlightTextColour);
    }
    else
        g.setColour (itemTextColour);
    g.setFont (font);
    g.drawText (text, textArea, juce::Justification::centred, true);
}

PresetBar::PresetComboBox::PresetComboBox (PresetBar& b) : bar (b)
{
    // The box draws through its own look. The destructor resets it before that member is
    // destroyed.
    setLookAndFeel (&look);
    setBufferedToImage (true);
    setRepaintsOnMouseActivity (true);
}

PresetBar::PresetComboBox::~PresetComboBox() { setLookAndFeel (nullptr); }

void PresetBar::PresetComboBox::showPopup()
{
    bar.presetManager->rescan();
    juce::ComboBox::showPopup();
}

//==============================================================================
PresetBar::PresetBar (ModuleManager& m, PresetManager& p, Dialogs& d) : moduleManager (&m), presetManager (&p), dialogs (&d)
{
    // Registers, then fills the box from the manager's current presets at once.
    presetManager->addListener (this);
    onPresetList (presetManager->getPresets());

    saveButton.kind = TriggerButton::save;
    // The button asks for a name in the dialogs' text field; the box's first item opens the file
    // dialog instead.
    saveButton.onClick = [this] { askForName ("Enter preset name"); };
    settingsButton.kind = TriggerButton::settings;
    settingsButton.onClick = [this] { showSettings(); };

    presetBox.setText (toString (presetManager->getCurrentName()), juce::dontSendNotification);
    addAndMakeVisible (presetBox);
    addAndMakeVisible (saveButton);
    addAndMakeVisible (settingsButton);
    createFileChooser();
}

PresetBar::~PresetBar()
{
    // An open menu would stay on screen after its editor until the pointer moved over it.
    if (! openSettings.expired())
        juce::PopupMenu::dismissAllActiveMenus();
    presetManager->removeListener (this);
    // Once this is cleared, the menu callbacks, the alert's callback and the chooser's delayed
    // save all find a null bar and do nothing.
    masterReference.clear();
    replaceQuestion.reset();
    fileChooser.reset();
}

void PresetBar::resized()
{
    presetBox.setBounds (150, 18, 200, 22);
    // Beside the box, clear of the company logo.
    saveButton.setBounds (358, 17, 24, 24);
    settingsButton.setBounds (388, 17, 24, 24);
}

HeaderArt::HeaderArt()
    : productLogo (Artwork::icon (Artwork::Icon::productLogo)),
      companyLogo (Artwork::icon (Artwork::Icon::companyLogo)),
      headerImage (Artwork::image (Artwork::Bitmap::header))
{
}

void HeaderArt::paint (juce::Graphics& g, juce::Rectangle<int> bounds) const
{
    // Drawing is relative to the strip's top-left, so the logos' fixed rectangles hold wherever
    // bounds starts.
    const auto strip = bounds.withHeight (height);
    const juce::Graphics::ScopedSaveState saved (g);
    g.setOrigin (strip.getPosition());
    g.setColour (Theme::background);
    g.fillRect (strip.withZeroOrigin());
    {
        // A scaled image's last column comes out a shade darker than the image: the header ends
        // in the theme's background, as the view beside it does.
        const juce::Graphics::ScopedSaveState clipped (g);
        // For a strip 0 or 1 wide the clip is empty, and no image is drawn.
        g.reduceClipRegion (0, 0, juce::jmax (0, strip.getWidth() - 1), strip.getHeight());
        g.drawImage (headerImage, strip.withZeroOrigin().toFloat(), juce::RectanglePlacement::centred);
    }
    productLogo->drawWithin (g, { 18.0f, 14.0f, 70.0f, 31.0f }, juce::RectanglePlacement::centred, 1.0f);
    companyLogo->drawWithin (g, { 420.0f, 14.0f, 54.14f, 30.0f }, juce::RectanglePlacement::centred, 1.0f);
}

void PresetBar::paint (juce::Graphics& g)
{
    // The whole bar gets the background first; the header then covers its top 65 pixels.
    g.fillAll (Theme::background);
    header.paint (g, getLocalBounds());
}

void PresetBar::mouseDown (const juce::MouseEvent& event)
{
    const auto p = event.getEventRelativeTo (this).getPosition();
    // A press in the area left of the box (x 60 to 149, y 16 to 85) is passed to the parent in the
    // parent's coordinates. Elsewhere nothing happens.
    if (p.x >= 60 && p.x <= 149 && p.y >= 16 && p.y <= 85)
        if (auto* parent = getParentComponent())
            parent->mouseDown (event.getEventRelativeTo (parent));
}

//==============================================================================
void PresetBar::onPresetList (const std::vector<PresetManager::FileListEntry>& presets)
{
    // The text is saved before the clear and set again after the rebuild, so rebuilding does not
    // change what the box shows.
    const auto text = presetBox.getText();
    presetBox.clear (juce::sendNotificationAsync);
    // Save Preset is id 1, and a preset is its index plus 2, so index 2 is id 4. Nameless entries
    // are skipped and leave gaps in the ids.
    presetBox.addItem ("Save Preset", saveItemId);
    for (size_t i = 0; i < presets.size(); ++i)
    {
        // A box cannot hold an empty text; such a file has no name to show.
        const auto name = juce::File (presets[i].file).getFileNameWithoutExtension();
        if (name.isNotEmpty())
            presetBox.addItem (name, (int) i + 2);
    }
    presetBox.setText (text, juce::sendNotificationAsync);

    // Every item, Save Preset included, gets an ItemCallback holding its id.
    if (auto* menu = presetBox.getRootMenu())
        for (juce::PopupMenu::MenuItemIterator it (*menu); it.next();)
            it.getItem().customCallback = new ItemCallback (it.getItem().itemID, *this);
}

void PresetBar::onPresetLoaded (std::string name, int index)
{
    // A negative index shows only the name. Otherwise id index + 2 is selected: index 0 selects id
    // 2.
    if (index < 0)
        presetBox.setText (toString (name), juce::dontSendNotification);
    else
        presetBox.setSelectedId (index + 2, juce::sendNotificationAsync);
    repaint();
}

void PresetBar::onPresetSaved (std::string name)
{
    presetBox.setText (toString (name), juce::dontSendNotification);
    repaint();
}

void PresetBar::onPresetRestored (std::string name)
{
    presetBox.setText (toString (name), juce::dontSendNotification);
    repaint();
}

void PresetBar::showSettings()
{
    auto menu = std::make_shared<SettingsMenu> (*moduleManager);
    // Only a weak pointer is kept, so openSettings expires when the popup lets the menu go.
    openSettings = menu;
    settingsButton.toggled = false;
    settingsButton.repaint();
    // Inside the editor's content, like the preset list: the menu keeps within the editor.
    auto* view = getParentComponent();
    SettingsMenu::showBelow (std::move (menu), settingsButton, view != nullptr ? view->getParentComponent() : nullptr);
}

//==============================================================================
juce::String PresetBar::suggestedName() const
{
    const auto name = toString (presetManager->getCurrentName());
    // "Int" becomes "New Preset"; any other current name is suggested as it is.
    return name == "Int" ? juce::String ("New Preset") : name;
}

void PresetBar::saveChosenFile (const juce::File& chosen)
{
    const auto target = presetManager->fileFor (chosen);
    // fileFor gives the file the manager would write for chosen. If that is chosen itself, or does
    // not exist yet, the save goes ahead; otherwise another existing file would be overwritten, so
    // the user is asked first.
    if (target == chosen || ! target.exists())
    {
        saveToFile (chosen);
        return;
    }

    replaceQuestion = std::make_unique<juce::AlertWindow> (replaceQuestionTitle,
                                                           "There's already a file called: " + target.getFullPathName()
                                                               + "\n\nAre you sure you want to overwrite it?",
                                                           juce::MessageBoxIconType::WarningIcon, this);
    replaceQuestion->addButton ("Overwrite", 1, juce::KeyPress (juce::KeyPress::returnKey));
    replaceQuestion->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    juce::WeakReference<PresetBar> weak (this);
    // The final false keeps the window owned by replaceQuestion instead of deleted when dismissed.
    // The callback holds a weak reference and its own File.
    replaceQuestion->enterModalState (true, juce::ModalCallbackFunction::create ([weak, chosen] (int result)
    {
        if (auto* bar = weak.get())
        {
            // Kept until the next question or the bar goes: this runs inside its window's
            // own handling.
            if (bar->replaceQuestion != nullptr)
                bar->replaceQuestion->setVisible (false);
            // 1 is Overwrite (Return), 0 is Cancel (Escape).
            if (result != 0)
                bar->saveToFile (chosen);
        }
    }), false);
}

void PresetBar::saveToFile (const juce::File& target)
{
    // The alert names fileFor(target), the file the manager writes.
    if (! presetManager->saveToFile (target))
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Failed to save preset",
                                                "The preset could not be written to " + presetManager->fileFor (target).getFullPathName() + ".");
}

void PresetBar::askForName (const juce::String& text, const juce::String& title, const juce::String& replacing)
{
    juce::Component::SafePointer<PresetBar> safe (this);
    dialogs->showTextField (title, [safe, replacing] (juce::String name)
    {
        // Hiding the panel drops this callback: nothing captured is used after it.
        auto* bar = safe.getComponent();
        if (bar == nullptr)
            return;
        if (name.isEmpty())
        {
            bar->dialogs->hideTextField();
            return;
        }
        // A preset is never lost to a name typed again by chance.
        if (name != replacing && bar->presetManager->fileForName (name).existsAsFile())
        {
            // Asks again with the typed name as both text and replacing, so Return on the same
            // name passes the check and saves over the file.
            bar->askForName (name, replaceTitle, name);
            return;
        }
        // The panel closes whether or not the save worked.
        const bool saved = bar->presetManager->savePreset (name);
        bar->dialogs->hideTextField();
        if (! saved)
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Failed to save preset",
                                                    "The preset \"" + name + "\" could not be written to " + bar->presetManager->getFolder().getFullPathName() + ".");
    }, text);
}

void PresetBar::createFileChooser()
{
    // The chooser starts at the suggested name inside the presets folder and filters on the
    // manager's extension.
    fileChooser = std::make_unique<juce::FileChooser> (chooserTitle, presetManager->getFolder().getChildFile (suggestedName()),
                                                       "*." + juce::String (presetManager->getExtension()), true, false, nullptr);
}

void PresetBar::handleItem (int itemId)
{
    if (itemId == saveItemId)
    {
        // The dialog opens in the folder itself, also before the first preset is saved.
        if (DataFolder::ensure())
            DataFolder::createPrivateFolder (presetManager->getFolder());
        // A fresh chooser picks up the current preset's name.
        createFileChooser();
        juce::WeakReference<PresetBar> weak (this);
        const auto flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                           | juce::FileBrowserComponent::warnAboutOverwriting;
        // Never modal: the host's own loop keeps running while the dialog shows.
        fileChooser->launchAsync (flags, [weak] (const juce::FileChooser& chooser)
        {
            const auto chosen = chooser.getResult();
            // A default File means the dialog was cancelled.
            if (chosen == juce::File())
                return;
            // The chooser is still finishing: the save (which may replace it) comes after.
            juce::MessageManager::callAsync ([weak, chosen]
            {
                if (auto* bar = weak.get())
                    bar->saveChosenFile (chosen);
            });
        });
        return;
    }

    // Id 3 loads presets[1]. An id outside the current list trips the invariant and loads nothing.
    const int index = itemId - 2;
    const auto& presets = presetManager->getPresets();
    if (! juce::isPositiveAndBelow (index, (int) presets.size()))
    {
        KORVEL_INVARIANT_FAILED ("preset item outside the list");
        return;
    }
    // A copy: loading may rescan the list it comes from.
    const auto file = presets[(size_t) index].file;
    // The second argument is false only for the first preset in the list.
    if (! presetManager->loadPreset (file, index != 0))
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Failed to load preset",
                                                "The preset you selected could not be loaded.");
}

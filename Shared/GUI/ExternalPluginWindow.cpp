#ifdef __linux__
 #define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif
#include "GUI/ExternalPluginWindow.h"

#include "GUI/FocusKeeper.h"
#include "GUI/Theme.h"
#include "Platform/Invariant.h"

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <cmath>
#include <optional>
#include <utility>

namespace
{
const juce::Identifier windowX ("window_x"), windowY ("window_y");
constexpr int emptyWidth = 360;
// How often a window asks again for its bounds after late answers, before it takes the window
// manager's.
constexpr int maxAsks = 10;

/** A stored corner; a coordinate that is no plain number of a screen's range (a saved state
    is outside input) makes it never placed. */
juce::Point<int> storedCorner (const juce::ValueTree& record)
{
    const auto coordinate = [] (const juce::var& value) -> std::optional<int>
    {
        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            return std::nullopt;
        const double d = value;
        if (! std::isfinite (d) || std::abs (d) > 1.0e6)
            return std::nullopt;
        return (int) d;
    };
    const auto x = coordinate (record[windowX]), y = coordinate (record[windowY]);
    return x && y ? juce::Point<int> (*x, *y) : juce::Point<int> (-1, -1);
}

/** Whether the X server shows the peer's window now: a window manager places a window's frame
    while it maps it, and until then its answers say little of where the window will show. */
bool shownOnServer (juce::ComponentPeer* peer)
{
   #if JUCE_GUI_BASICS_INCLUDE_XHEADERS
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (peer == nullptr || display == nullptr)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XWindowAttributes attributes {};
    return juce::X11Symbols::getInstance()->xGetWindowAttributes (display, (::Window) (juce::pointer_sized_uint) peer->getNativeHandle(),
                                                                  &attributes)
           != 0
           && attributes.map_state == IsViewable;
   #else
    return peer != nullptr;
   #endif
}

/** Whether the X server shows the peer's window mapped with its top-left corner there. */
bool shownOnServerAt (juce::ComponentPeer* peer, juce::Point<int> corner)
{
   #if JUCE_GUI_BASICS_INCLUDE_XHEADERS
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (! shownOnServer (peer) || display == nullptr)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x = juce::X11Symbols::getInstance();
    const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    return x->xTranslateCoordinates (display, window, x->xRootWindow (display, x->xDefaultScreen (display)), 0, 0, &rootX, &rootY, &child) != 0
           && juce::Point<int> (rootX, rootY) == corner;
   #else
    juce::ignoreUnused (corner);
    return peer != nullptr;
   #endif
}

class Factory : public PluginWindowFactory
{
public:
    std::unique_ptr<Window> createPluginWindow (juce::AudioPluginInstance* instance, const juce::String& title,
                                                juce::ValueTree record, std::function<void()> learn) override
    {
        if (instance == nullptr)
            return nullptr;
        return std::make_unique<ExternalPluginWindow> (instance, title, std::move (record), std::move (learn));
    }
};
} // namespace

//==============================================================================
ExternalPluginWindow::DocumentWindowButton::DocumentWindowButton (const juce::String& name, juce::Colour c,
                                                                 const juce::Path& normal, const juce::Path& toggled)
    : juce::Button (name), colour (c), normalShape (normal), toggledShape (toggled),
      font (juce::Font (Theme::fontSemiBold).withHeight (14.0f))
{
}

void ExternalPluginWindow::DocumentWindowButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    g.fillAll (Theme::windowButtonBackground);
    auto ink = colour;
    if (! isEnabled() || down)
        ink = ink.withAlpha (0.6f);
    if (highlighted)
    {
        g.fillAll (ink);
        ink = Theme::windowButtonBackground;
    }
    g.setColour (ink);

    const float h = (float) getHeight();
    if (normalShape.isEmpty() && toggledShape.isEmpty())
    {
        g.setFont (font);
        g.drawText (getName().toUpperCase(), getLocalBounds().toFloat().reduced (0.3f * h), juce::Justification::centred, false);
        return;
    }
    const float side = h - 0.6f * h;
    const auto square = juce::Rectangle<float> (side, side).withCentre (getLocalBounds().toFloat().getCentre());
    auto shape = getToggleState() ? toggledShape : normalShape;
    shape.applyTransform (shape.getTransformToScaleToFit (square, true));
    g.fillPath (shape);
}

//==============================================================================
void ExternalPluginWindow::PluginLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.setColour (Theme::windowBackground);
    g.fillRect (0, 0, width, height);
}

juce::Font ExternalPluginWindow::PluginLookAndFeel::getPopupMenuFont()
{
    return juce::Font (Theme::fontSemiBold).withHeight (11.0f);
}

juce::Font ExternalPluginWindow::PluginLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return juce::Font (Theme::fontSemiBold).withHeight (12.0f);
}

void ExternalPluginWindow::PluginLookAndFeel::drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g,
                                                                          int w, int h, int titleSpaceX, int titleSpaceW,
                                                                          const juce::Image* icon, bool drawTitleTextOnLeft)
{
    if (w * h == 0)
        return;
    const bool isActive = window.isActiveWindow();
    g.setColour (window.findColour (juce::ResizableWindow::backgroundColourId));
    g.fillAll();

    const auto font = juce::Font (Theme::fontSemiBold).withHeight ((float) h * 0.65f);
    g.setFont (font);
    int textW = font.getStringWidth (window.getName());
    int iconW = 0, iconH = 0;
    if (icon != nullptr)
    {
        iconH = (int) font.getHeight();
        iconW = icon->getWidth() * iconH / icon->getHeight() + 4;
    }
    textW = juce::jmin (titleSpaceW, textW + iconW);
    int textX = drawTitleTextOnLeft ? titleSpaceX : juce::jmax (titleSpaceX, (w - textW) / 2);
    if (textX + textW > titleSpaceX + titleSpaceW)
        textX = titleSpaceX + titleSpaceW - textW;
    if (icon != nullptr)
    {
        g.setOpacity (isActive ? 1.0f : 0.6f);
        g.drawImageWithin (*icon, textX, (h - iconH) / 2, iconW, iconH, juce::RectanglePlacement::centred, false);
        textX += iconW;
        textW -= iconW;
    }
    if (window.isColourSpecified (juce::DocumentWindow::textColourId) || isColourSpecified (juce::DocumentWindow::textColourId))
        g.setColour (window.findColour (juce::DocumentWindow::textColourId));
    else
        g.setColour (window.findColour (juce::ResizableWindow::backgroundColourId).contrasting (isActive ? 0.7f : 0.4f));
    g.drawText (window.getName(), textX, 0, textW, h, juce::Justification::centredLeft, true);
}

juce::Button* ExternalPluginWindow::PluginLookAndFeel::createDocumentWindowButton (int buttonType)
{
    juce::Path shape;
    constexpr float thickness = 0.15f;
    if (buttonType == juce::DocumentWindow::closeButton)
    {
        shape.addLineSegment ({ 0.0f, 0.0f, 1.0f, 1.0f }, thickness);
        shape.addLineSegment ({ 1.0f, 0.0f, 0.0f, 1.0f }, thickness);
        return new DocumentWindowButton ("close", Theme::windowButtonColour, shape, shape);
    }
    if (buttonType == juce::DocumentWindow::minimiseButton)
    {
        shape.addLineSegment ({ 0.0f, 0.5f, 1.0f, 0.5f }, thickness);
        return new DocumentWindowButton ("minimise", Theme::windowButtonColour, shape, shape);
    }
    if (buttonType == juce::DocumentWindow::maximiseButton)
    {
        shape.addLineSegment ({ 0.5f, 0.0f, 0.5f, 1.0f }, thickness);
        shape.addLineSegment ({ 0.0f, 0.5f, 1.0f, 0.5f }, thickness);
        juce::Path full;
        full.startNewSubPath (45.0f, 100.0f);
        full.lineTo (0.0f, 100.0f);
        full.lineTo (0.0f, 0.0f);
        full.lineTo (100.0f, 0.0f);
        full.lineTo (100.0f, 45.0f);
        full.addRectangle (45.0f, 45.0f, 100.0f, 100.0f);
        juce::PathStrokeType (30.0f).createStrokedPath (full, full);
        return new DocumentWindowButton ("maximise", Theme::windowButtonColour, shape, full);
    }
    KORVEL_INVARIANT_FAILED ("a title-bar button of an unknown type");
    return nullptr;
}

void ExternalPluginWindow::PluginLookAndFeel::positionDocumentWindowButtons (juce::DocumentWindow&, int x, int y, int w, int h,
                                                                             juce::Button* minimise, juce::Button* maximise,
                                                                             juce::Button* close, bool onLeft)
{
    const int bh = juce::jmin (h - y, h);
    const int bw = (int) ((float) bh * 1.2f);
    juce::Component* last = nullptr;
    if (! onLeft)
    {
        int left = x + w - bw;
        for (auto* button : { static_cast<juce::Component*> (close), static_cast<juce::Component*> (maximise),
                              static_cast<juce::Component*> (minimise) })
        {
            if (button == nullptr)
                continue;
            button->setBounds (left, y, bw, bh);
            last = button;
            left -= bw;
        }
        if (learnButton != nullptr)
            learnButton->setBounds ((last != nullptr ? last->getX() : x + w) - 2 * bw, y, 2 * bw, bh);
        if (programsBox != nullptr)
            programsBox->setBounds (0, y, 4 * bw, bh);
        return;
    }
    int left = x;
    for (auto* button : { static_cast<juce::Component*> (close), static_cast<juce::Component*> (minimise),
                          static_cast<juce::Component*> (maximise) })
    {
        if (button == nullptr)
            continue;
        button->setBounds (left, y, bw, bh);
        last = button;
        left += bw;
    }
    if (learnButton != nullptr)
        learnButton->setBounds (last != nullptr ? last->getRight() : x, y, 2 * bw, bh);
    if (programsBox != nullptr)
        programsBox->setBounds (w - 4 * bw, y, 4 * bw, bh);
}

//==============================================================================
ExternalPluginWindow::ExternalPluginWindow (juce::AudioPluginInstance* instance, const juce::String& title, juce::ValueTree r,
                                            std::function<void()> learn)
    : juce::DocumentWindow (title, Theme::windowBackground, juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            false),
      record (std::move (r)), learnCallback (std::move (learn)), plugin (instance)
{
    setColour (juce::ResizableWindow::backgroundColourId, Theme::windowBackground);
    setColour (juce::DocumentWindow::textColourId, Theme::text);

    if (plugin == nullptr)
    {
        addToDesktop();
    }
    else
    {
        stored = storedCorner (record);
        // One window per plug-in: an editor that is open already belongs to another owner.
        juce::AudioProcessorEditor* editor = nullptr;
        if (plugin->getActiveEditor() != nullptr)
            KORVEL_INVARIANT_FAILED ("a second window for a plug-in whose editor is open");
        else
            editor = plugin->createEditorIfNeeded();
        if (editor != nullptr)
            setContentOwned (editor, true);
        place();
        // The X window is made at its place and size, so that it never shows the framework's
        // first size at the corner. A VST2 editor opens once it has a native window and only then
        // tells its real size, which places the window again after the editor's first idle.
        awaitingIdle = editor != nullptr;
        addToDesktop();
        editorOpen = editor != nullptr;
        idleEditor();
        place();

        programsBox = std::make_unique<juce::ComboBox> ("Programs");
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
        {
            // A box item needs a text: a program without a name shows its number.
            const auto name = plugin->getProgramName (i);
            programsBox->addItem (name.isNotEmpty() ? name : juce::String (i + 1), i + 1);
        }
        juce::Component::addChildComponent (programsBox.get());
        programsBox->setColour (juce::ComboBox::backgroundColourId, Theme::windowBackground);
        programsBox->setColour (juce::ComboBox::outlineColourId, Theme::windowBackground);
        if (programsBox->getNumItems() > 0)
        {
            // Selected without a notification: setting the current program again would throw
            // away what the user changed in it since.
            programsBox->setSelectedId (plugin->getCurrentProgram() + 1, juce::dontSendNotification);
            programsBox->setVisible (true);
            programsBox->onChange = [this]
            {
                if (plugin == nullptr || programsBox->getSelectedId() <= 0)
                    return;
                plugin->setCurrentProgram (programsBox->getSelectedId() - 1);
                // Told as the plug-in itself would tell a host: its state changed beside its
                // parameters, so that the next save asks it again.
                plugin->updateHostDisplay (juce::AudioProcessor::ChangeDetails().withProgramChanged (true));
            };
        }
        setVisible (true);
    }

    learnButton = std::make_unique<DocumentWindowButton> ("Learn", Theme::learnButtonColour, juce::Path(), juce::Path());
    learnButton->onClick = [callback = learnCallback]
    {
        if (callback != nullptr)
            callback();
    };
    juce::Component::addChildComponent (learnButton.get());

    setLookAndFeel (&look);
}

ExternalPluginWindow::~ExternalPluginWindow()
{
    cancelPendingUpdate();
    // The editor closes as the content goes.
    placeWhenIdled = false;
    idleEditor();
    editorOpen = false;
    setLookAndFeel (nullptr);
    clearContentComponent();
    learnCallback = nullptr;
    record = {};
    programsBox.reset();
    learnButton.reset();
}

PluginWindowFactory& ExternalPluginWindow::factory()
{
    static Factory instance;
    return instance;
}

juce::Point<int> ExternalPluginWindow::placement (juce::Point<int> stored, juce::Point<int> size, int titleBarHeight)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const bool placed = stored != juce::Point<int> (-1, -1);
    if (placed)
    {
        // Enough of the title bar to take it with the pointer.
        const juce::Rectangle<int> bar (stored.x, stored.y, juce::jmax (1, size.x), juce::jmax (1, titleBarHeight));
        for (const auto& display : displays.displays)
        {
            const auto reachable = display.userArea.getIntersection (bar);
            if (reachable.getWidth() >= juce::jmin (40, bar.getWidth()) && reachable.getHeight() >= (bar.getHeight() + 1) / 2)
                return stored;
        }
    }
    const auto* primary = displays.getPrimaryDisplay();
    if (primary == nullptr)
        return placed ? stored : juce::Point<int>();
    const auto area = primary->userArea;
    return { area.getX() + area.getWidth() / 2 - size.x / 2, area.getY() + area.getHeight() / 2 - size.y / 2 };
}

bool ExternalPluginWindow::hitTest (int, int y)
{
    return y <= getTitleBarArea().getHeight();
}

void ExternalPluginWindow::lookAndFeelChanged()
{
    look.learnButton = learnButton.get();
    look.programsBox = programsBox.get();
    juce::DocumentWindow::lookAndFeelChanged();
}

bool ExternalPluginWindow::keyPressed (const juce::KeyPress& key)
{
    if (key.getKeyCode() == juce::KeyPress::escapeKey)
        closeButtonPressed();
    // Not used up: the plug-in or the host may want it too.
    return false;
}

void ExternalPluginWindow::request (juce::Rectangle<int> bounds)
{
    // Bounds the X window already has are asked for no more, and answered no more.
    if (bounds != getBounds() || ! isOnDesktop())
        answered = false;
    wanted = bounds;
    const juce::ScopedValueSetter<bool> ours (requesting, true);
    setBounds (bounds);
}

void ExternalPluginWindow::place()
{
    const auto* content = getContentComponent();
    const auto border = getContentComponentBorder();
    // Without an editor the title bar alone shows, wide enough for its buttons.
    const juce::Point<int> inside = content != nullptr ? juce::Point<int> (content->getWidth(), content->getHeight())
                                                       : juce::Point<int> (emptyWidth, 0);
    const juce::Rectangle<int> bounds (inside.x + (content != nullptr ? border.getLeftAndRight() : 0),
                                       inside.y + border.getTopAndBottom());
    asksLeft = maxAsks;
    const bool kept = userPlaced || placedByManager;
    request (bounds.withPosition (kept ? wanted.getPosition() : placement (stored, inside, getTitleBarHeight())));
}

bool ExternalPluginWindow::isLateAnswer()
{
    // Under load the window manager answers our requests late, and the framework takes each
    // answer's bounds from the X server as it stands when the answer is read: an earlier
    // request's (the first size at the corner, a size before the editor told its own), or the
    // window manager's new frame still at the corner. So until the window shows where it was
    // asked to, mapped, other bounds are asked away.
    const auto bounds = getBounds();
    if (bounds == wanted)
    {
        answered = answered || shownOnServer (getPeer());
        return false;
    }
    if (isMinimised())
        return false;
    if (! answered && asksLeft > 0)
        return true;
    // Afterwards the window manager's own choice: kept; once the window has shown where it
    // asked, a move is the user's through the window manager (its keys, an Alt-drag).
    const bool movedAway = bounds.getPosition() != wanted.getPosition();
    placedByManager = placedByManager || movedAway;
    wanted = bounds;
    if (movedAway && answered)
    {
        userPlaced = true;
        remember();
    }
    return false;
}

void ExternalPluginWindow::handleAsyncUpdate()
{
    if (! isOnDesktop() || ! isVisible() || isMinimised() || getBounds() == wanted)
        return;
    if (asksLeft <= 0)
    {
        // The window manager keeps its answer: the content follows it.
        isLateAnswer();
        juce::DocumentWindow::resized();
        return;
    }
    --asksLeft;
    const juce::ScopedValueSetter<bool> ours (requesting, true);
    setBounds (wanted);
}

void ExternalPluginWindow::moved()
{
    juce::DocumentWindow::moved();
    if (! requesting && isLateAnswer())
        triggerAsyncUpdate();
}

void ExternalPluginWindow::resized()
{
    // A late answer's size would crop the editor to it until the window has its own size again.
    if (! requesting && isLateAnswer())
    {
        triggerAsyncUpdate();
        return;
    }
    juce::DocumentWindow::resized();
}

void ExternalPluginWindow::broughtToFront()
{
    juce::DocumentWindow::broughtToFront();
    // Mapped where it asked, with no move heard since: the window manager has answered.
    if (! answered && getBounds() == wanted && shownOnServerAt (getPeer(), wanted.getPosition()))
        answered = true;
}

void ExternalPluginWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    // Shown again, the window is managed anew and answered anew.
    if (isVisible())
    {
        asksLeft = maxAsks;
        answered = false;
    }
}

void ExternalPluginWindow::childBoundsChanged (juce::Component* child)
{
    if (child == nullptr || child != getContentComponent())
        return;
    // A VST2 editor that is opening tells its size before its first idle: placed after it, as
    // a resize may reach its own window while the thread it opened with still runs.
    if (awaitingIdle)
    {
        placeWhenIdled = true;
        return;
    }
    // Not the base's resize, which keeps the window's corner where a late answer may have left it.
    place();
}

void ExternalPluginWindow::mouseDrag (const juce::MouseEvent& event)
{
    // The title bar's drag is the user's move: the one place the record keeps.
    const auto before = getPosition();
    {
        const juce::ScopedValueSetter<bool> ours (requesting, true);
        juce::DocumentWindow::mouseDrag (event);
    }
    if (getPosition() == before)
        return;
    userPlaced = true;
    request (getBounds());
    remember();
}

void ExternalPluginWindow::remember()
{
    if (record.isValid())
    {
        record.setProperty (windowX, getX(), nullptr);
        record.setProperty (windowY, getY(), nullptr);
    }
}

void ExternalPluginWindow::setVisible (bool shouldBeVisible)
{
    if (shouldBeVisible == isVisible())
    {
        juce::DocumentWindow::setVisible (shouldBeVisible);
        return;
    }
    if (! shouldBeVisible)
    {
        // The editor closes as the window hides.
        idleEditor();
        editorOpen = false;
        juce::DocumentWindow::setVisible (false);
        return;
    }
    // The editor opens again as the window shows.
    awaitingIdle = getContentComponent() != nullptr && ! editorOpen;
    juce::DocumentWindow::setVisible (true);
    editorOpen = getContentComponent() != nullptr && isOnDesktop();
    idleEditor();
}

void ExternalPluginWindow::idleEditor()
{
    // lsp's VST2 editors start a UI thread of their own as they open and end it at their first
    // idle, which the framework's editor timer sends only some 20 ms later (later under load);
    // closed before that, the editor's window goes while that thread still draws into it, which
    // crashes the host. So an open editor has an idle as it opens and before it closes: nothing
    // new to any other plug-in, as a host idles open editors all the time.
    awaitingIdle = false;
    if (plugin != nullptr && editorOpen && getContentComponent() != nullptr)
        juce::VSTPluginFormat::dispatcher (plugin, effEditIdle, 0, 0, nullptr, 0.0f);
    if (std::exchange (placeWhenIdled, false))
        place();
}

void ExternalPluginWindow::stayAbove (juce::Component& owner)
{
   #if JUCE_GUI_BASICS_INCLUDE_XHEADERS
    // Transient for the host's window rather than above every window: the window manager keeps
    // it above that window and lets the host's later windows (a question it asks) come on top.
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* peer = getPeer();
    const auto host = (::Window) (juce::pointer_sized_uint) FocusKeeper::hostWindowOf (owner);
    if (display == nullptr || peer == nullptr || host == 0)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    juce::X11Symbols::getInstance()->xChangeProperty (display, window, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                                                      reinterpret_cast<const unsigned char*> (&host), 1);
   #else
    juce::ignoreUnused (owner);
   #endif
}

void ExternalPluginWindow::closeButtonPressed()
{
    setVisible (false);
}

bool ExternalPluginWindow::isShown() const
{
    return plugin != nullptr && isVisible() && isOnDesktop();
}

void ExternalPluginWindow::releasePlugin()
{
    setVisible (false);
    if (programsBox != nullptr)
        programsBox->onChange = nullptr;
    clearContentComponent();
    plugin = nullptr;
}

#include "EditorWindow.h"

#include "PluginHost.h"
#include "ScreenLock.h"
#include "XScreen.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <pluginterfaces/vst2.x/aeffectx.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace KorvelTest
{
namespace
{
    // Hang guards: a window manager on a loaded machine is slow, never this slow.
    constexpr int showGuardMs = 30000;
    constexpr int paintGuardMs = 30000;
    // Without a sign of its own that an editor has painted, pixels that stayed the same this
    // long are taken as painted: a hosted JUCE plug-in's first paint can follow its window by
    // more than a few grabs.
    constexpr int quietMs = 500;

    bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds() || a.isNull())
            return false;

        const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData db (b, juce::Image::BitmapData::readOnly);

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (da.getPixelColour (x, y) != db.getPixelColour (x, y))
                    return false;

        return true;
    }

    bool allBlack (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if ((image.getPixelAt (x, y).getARGB() & 0xffffffu) != 0)
                    return false;

        return true;
    }
}

//==============================================================================
class EditorWindow::Window : public juce::DocumentWindow
{
public:
    explicit Window (const juce::String& title)
        : juce::DocumentWindow (title, juce::Colours::black, 0, false)
    {
        setUsingNativeTitleBar (true);
        setResizable (false, false);
    }

    void closeButtonPressed() override {}
};

//==============================================================================
namespace
{
    // A field of the host's: what it holds is what reached it.
    struct HostTextField : juce::TextEditor
    {
        HostTextField()
        {
            setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
            setColour (juce::TextEditor::textColourId, juce::Colours::black);
        }
    };

    // The host's second top-level window: a text field filling it.
    struct FieldArea : juce::Component
    {
        FieldArea (int width, int height, juce::Colour c) : colour (c)
        {
            addAndMakeVisible (field);
            setSize (width, height);
        }
        void paint (juce::Graphics& g) override { g.fillAll (colour); }
        void resized() override { field.setBounds (getLocalBounds().reduced (12).withHeight (24)); }

        juce::Colour colour;
        HostTextField field;
    };

    constexpr int toolbarHeight = 32;
}

/*  The top-level window's content as a DAW's plug-in window has it: the editor, and the host's
    toolbar with a text field along its bottom edge; the window follows the editor's size. (Below
    it, not above: the framework's VST2 host places a plug-in's own window at the top of the
    window whatever the editor's place.)
*/
class EditorWindow::HostArea : public juce::Component,
                               private juce::ComponentListener
{
public:
    explicit HostArea (juce::Component* e) : editor (e)
    {
        addAndMakeVisible (field);
        addAndMakeVisible (*editor);
        editor->addComponentListener (this);
        follow();
    }

    ~HostArea() override
    {
        editor->removeComponentListener (this);
        editor.reset();
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff303030)); }
    void resized() override
    {
        field.setBounds (4, getHeight() - toolbarHeight + 4, juce::jmax (0, juce::jmin (160, getWidth() - 8)), toolbarHeight - 8);
    }
    /** Where the editor lies when the window follows its size. */
    juce::Rectangle<int> editorArea() const { return { 0, 0, getWidth(), getHeight() - toolbarHeight }; }

    HostTextField field;

private:
    void componentMovedOrResized (juce::Component&, bool, bool) override { follow(); }
    void follow()
    {
        editor->setTopLeftPosition (0, 0);
        setSize (editor->getWidth(), toolbarHeight + editor->getHeight());
    }

    std::unique_ptr<juce::Component> editor;
};

//==============================================================================
bool EditorWindow::displayAvailable()
{
    return XScreen::available();
}

std::unique_ptr<EditorWindow> EditorWindow::open (juce::AudioProcessor& processor, const juce::String& hostedFormat,
                                                  juce::String& error)
{
    error.clear();

    if (! displayAvailable())
    {
        error = "No X display with XTest (DISPLAY is not set or cannot be opened)";
        return nullptr;
    }

    std::unique_ptr<EditorWindow> w (new EditorWindow());
    w->format = hostedFormat;
    w->processor = &processor;
    w->lock = ScreenLock::acquire (error);

    if (w->lock == nullptr)
        return nullptr;

    auto* editor = processor.createEditorIfNeeded();

    if (editor == nullptr)
    {
        error = processor.getName() + " has no editor";
        return nullptr;
    }

    // The host's other window first, beside the editor's, so that the editor's holds the focus.
    w->otherWindow = std::make_unique<Window> ("Korvel test host");
    w->otherWindow->setContentOwned (new FieldArea (320, 48, juce::Colour (0xff505058)), true);
    w->otherWindow->setTopLeftPosition (1200, 40);
    w->otherWindow->addToDesktop();
    w->otherWindow->setVisible (true);

    w->window = std::make_unique<Window> (processor.getName());
    w->hostArea = new HostArea (editor);
    w->window->setContentOwned (w->hostArea, true);
    w->content = editor;
    w->window->setTopLeftPosition (40, 40);
    // On the desktop only at the editor's size: a window made before its content was set got,
    // under load, the window manager's late answer for its first size, and the host passed it
    // on to the editor as a resize.
    w->window->addToDesktop();
    XScreen::movePointerAway();
    w->window->setVisible (true);
    w->window->toFront (true);

    if (! w->waitUntilShown() || ! w->takeVst2EditorSize() || ! w->waitUntilSizeSettles()
        || ! PluginHost::waitUntil ([&] { return XScreen::isViewable (w->otherWindow->getPeer() != nullptr ? w->otherWindow->getPeer()->getNativeHandle() : nullptr); }, showGuardMs))
    {
        error = "The editor's window was not shown at the editor's size";
        return nullptr;
    }

    return w;
}

EditorWindow::~EditorWindow()
{
    if (window != nullptr)
    {
        window->clearContentComponent();
        window.reset();
        otherWindow.reset();
        // Lets the server and the window manager see the window go before another process may
        // put one in its place.
        settle();
    }
}

juce::AudioProcessorEditor& EditorWindow::editor()   { return *content; }
juce::Rectangle<int> EditorWindow::size() const      { return content->getLocalBounds(); }

void* EditorWindow::nativeHandle() const
{
    auto* peer = window->getPeer();
    return peer != nullptr ? peer->getNativeHandle() : nullptr;
}

juce::Rectangle<int> EditorWindow::screenArea() const
{
    const auto origin = XScreen::rootBoundsOf (nativeHandle()).getPosition();
    return window->getLocalArea (content, content->getLocalBounds()) + origin;
}

void EditorWindow::settle()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

bool EditorWindow::waitUntilShown()
{
    return PluginHost::waitUntil ([this]
    {
        auto* handle = nativeHandle();
        const auto bounds = XScreen::rootBoundsOf (handle);
        return XScreen::isViewable (handle) && bounds.getWidth() == window->getWidth()
            && bounds.getHeight() == window->getHeight()
            && window->getLocalArea (content, content->getLocalBounds()) == window->getLocalArea (hostArea, hostArea->editorArea())
            && window->getLocalArea (hostArea, hostArea->getLocalBounds()).getBottomRight() == window->getLocalBounds().getBottomRight();
    }, showGuardMs);
}

bool EditorWindow::waitUntilSizeSettles()
{
    // A hosted JUCE plug-in may build its editor after the host has asked for the view's size,
    // and then tell the host its real size: the size counts once it has stayed for a while.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (showGuardMs);
    auto last = size();
    auto since = Clock::now();

    while (Clock::now() < deadline)
    {
        settle();

        if (size() != last)
        {
            if (! waitUntilShown())
                return false;

            last = size();
            since = Clock::now();
        }
        else if (Clock::now() - since >= std::chrono::milliseconds (quietMs))
        {
            return true;
        }
    }

    return false;
}

bool EditorWindow::takeVst2EditorSize()
{
    if (format != "VST")
        return true;

    // JUCE's VST2 host asks the plug-in for its size once, before the plug-in's editor is open,
    // when a plug-in may not know it yet; hosts ask again once it is open.
    struct Vst2Effect : juce::ExtensionsVisitor
    {
        void visitVSTClient (const VSTClient& client) override { effect = static_cast<AEffect*> (client.getAEffectPtr()); }
        AEffect* effect = nullptr;
    } visitor;

    if (auto* instance = dynamic_cast<juce::AudioPluginInstance*> (processor))
        instance->getExtensions (visitor);

    auto* effect = visitor.effect;

    if (effect == nullptr || effect->dispatcher == nullptr)
        return true;

    ERect* rect = nullptr;
    effect->dispatcher (effect, effEditGetRect, 0, 0, &rect, 0.0f);

    if (rect == nullptr || rect->right <= rect->left || rect->bottom <= rect->top)
        return true;

    content->setSize (rect->right - rect->left, rect->bottom - rect->top);
    return waitUntilShown();
}

juce::Rectangle<int> EditorWindow::resize (int width, int height)
{
    if (content->isResizable())
    {
        auto bounds = content->getBounds().withSize (width, height);

        if (auto* constrainer = content->getConstrainer())
            constrainer->checkBounds (bounds, content->getBounds(), {}, false, false, true, true);

        content->setSize (bounds.getWidth(), bounds.getHeight());
    }
    else if (format == "VST3")
    {
        // JUCE's VST3 editor takes any size and hands it to the view, which applies its own
        // constraint, or keeps its own size when it cannot resize: its embedded child then has
        // the size the plug-in accepted, which is what a host gives the window. A JUCE plug-in
        // whose editor is still being built answers "cannot resize" meanwhile, so the answer
        // counts once the plug-in gives it twice in a row.
        std::optional<juce::Rectangle<int>> previous;

        PluginHost::waitUntil ([&]
        {
            content->setSize (width, height);
            auto accepted = content->getLocalBounds();

            if (content->getNumChildComponents() > 0)
            {
                const auto child = content->getChildComponent (0)->getBounds();

                if (child.getPosition().isOrigin() && ! child.isEmpty())
                    accepted = child;
            }

            content->setSize (accepted.getWidth(), accepted.getHeight());
            waitUntilShown();
            const bool settled = previous == accepted;
            previous = accepted;
            return settled;
        }, showGuardMs);
    }

    settle();
    waitUntilShown();
    takeVst2EditorSize();
    // A plug-in may answer a resize later, on its own message thread.
    waitUntilSizeSettles();
    return size();
}

juce::Image EditorWindow::screenshot (std::function<bool (const juce::Image&)> ready)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (paintGuardMs);
    const auto quiet = std::chrono::milliseconds (quietMs);
    auto previous = XScreen::grab (screenArea());
    auto unchangedSince = Clock::now();

    while (Clock::now() < deadline)
    {
        settle();
        auto next = XScreen::grab (screenArea());

        if (! samePixels (previous, next))
        {
            unchangedSince = Clock::now();
        }
        else if (ready ? ready (next) : (Clock::now() - unchangedSince >= quiet && ! allBlack (next)))
        {
            return next;
        }
        else if (Clock::now() - unchangedSince >= quiet)
        {
            // A plug-in whose X events wait unread in its own queue (its socket quiet, so nothing
            // wakes it) paints once new events arrive: ask everything to paint again.
            XScreen::exposeAll (nativeHandle());
            unchangedSince = Clock::now();
        }

        previous = next;
    }

    return previous;
}

void EditorWindow::click (juce::Point<int> editorPosition)
{
    XScreen::click (screenArea().getPosition() + editorPosition);
    settle();
}

bool EditorWindow::pressKeys (const juce::String& keys)
{
    const auto known = XScreen::pressKeys (keys);
    settle();
    return known;
}

bool EditorWindow::waitUntilEditorHasTheKeys()
{
    return PluginHost::waitUntil ([this] { return XScreen::focusedWindow() != nativeHandle() && XScreen::hasFocusWithin (nativeHandle()); },
                                  showGuardMs);
}

void EditorWindow::hover (juce::Point<int> editorPosition)
{
    XScreen::movePointer (screenArea().getPosition() + editorPosition);
    settle();
}

namespace
{
    juce::TextEditor* hostFieldOf (juce::DocumentWindow* w)
    {
        auto* area = w != nullptr ? dynamic_cast<FieldArea*> (w->getContentComponent()) : nullptr;
        return area != nullptr ? &area->field : nullptr;
    }
}

void EditorWindow::clickHost (HostField which)
{
    juce::Component* field = which == HostField::toolbar ? static_cast<juce::Component*> (&hostArea->field)
                                                         : hostFieldOf (otherWindow.get());
    auto* top = which == HostField::toolbar ? window.get() : otherWindow.get();
    const auto origin = XScreen::rootBoundsOf (top->getPeer()->getNativeHandle()).getPosition();
    XScreen::click (origin + top->getLocalArea (field, field->getLocalBounds()).getCentre());
    settle();
}

juce::String EditorWindow::hostText (HostField which) const
{
    auto* field = which == HostField::toolbar ? static_cast<juce::TextEditor*> (&hostArea->field) : hostFieldOf (otherWindow.get());
    return field != nullptr ? field->getText() : juce::String();
}

bool EditorWindow::waitForHostText (HostField which, const juce::String& text) const
{
    return PluginHost::waitUntil ([&] { return hostText (which) == text; }, showGuardMs);
}

//==============================================================================
class HostDialog::Window : public juce::DocumentWindow
{
public:
    Window() : juce::DocumentWindow ("Korvel test host question", juce::Colours::black, 0, false)
    {
        setUsingNativeTitleBar (true);
        setResizable (false, false);
        setContentOwned (new FieldArea (360, 200, juce::Colour (HostDialog::colour)), true);
    }
    void closeButtonPressed() override {}
    // As a host's question does: the window's focus goes to its field.
    void focusGained (FocusChangeType) override
    {
        if (auto* field = hostFieldOf (this))
            field->grabKeyboardFocus();
    }
};

std::unique_ptr<HostDialog> HostDialog::open (juce::Point<int> rootCentre, juce::String& error)
{
    std::unique_ptr<HostDialog> d (new HostDialog());
    d->window = std::make_unique<Window>();
    d->window->setTopLeftPosition (rootCentre.x - d->window->getWidth() / 2, rootCentre.y - d->window->getHeight() / 2);
    d->window->addToDesktop();
    d->window->setVisible (true);
    d->window->toFront (true);
    if (! PluginHost::waitUntil ([&] { return XScreen::isViewable (d->window->getPeer()->getNativeHandle()) && ! d->screenArea().isEmpty(); }, showGuardMs))
    {
        error = "the host's dialog never showed";
        return nullptr;
    }
    auto* field = hostFieldOf (d->window.get());
    field->grabKeyboardFocus();
    if (! PluginHost::waitUntil ([&] { return field->hasKeyboardFocus (false) && XScreen::hasFocusWithin (d->window->getPeer()->getNativeHandle()); },
                                 showGuardMs))
    {
        error = "the host's dialog never took the keys";
        return nullptr;
    }
    return d;
}

HostDialog::~HostDialog()
{
    window.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

juce::Rectangle<int> HostDialog::screenArea() const
{
    auto* content = window->getContentComponent();
    return window->getLocalArea (content, content->getLocalBounds())
         + XScreen::rootBoundsOf (window->getPeer()->getNativeHandle()).getPosition();
}

juce::String HostDialog::text() const
{
    auto* field = hostFieldOf (window.get());
    return field != nullptr ? field->getText() : juce::String();
}
} // namespace KorvelTest

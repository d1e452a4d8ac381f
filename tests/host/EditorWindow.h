// The harness's editor mode: a plug-in's editor in a real top-level window on the X display,
// sized, looked at and clicked as a user and a host would, with the host's own controls around
// it as a DAW has them.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "ScreenLock.h"

#include <cstdlib>
#include <functional>
#include <memory>

namespace KorvelTest
{
/*  Every member runs on the message thread. While one lives, this process holds the display's
    screen lock, so that test processes sharing the display never photograph or click each
    other's windows.
*/
class EditorWindow
{
public:
    /** Message thread. Whether there is a display to open editors on. */
    static bool displayAvailable();

    /** Message thread. Opens the processor's editor (createEditorIfNeeded) in a window of its
        own and waits until the window is viewable at the editor's size; nullptr with a reason
        when that fails. hostedFormat is the plug-in's format ("VST3", "VST") when the editor is
        a hosted plug-in's, which decides how a host can resize it. */
    static std::unique_ptr<EditorWindow> open (juce::AudioProcessor& processor, const juce::String& hostedFormat,
                                               juce::String& error);

    /** Message thread. Deletes the editor, then the window. */
    ~EditorWindow();

    /** Message thread. */
    juce::AudioProcessorEditor& editor();
    /** Message thread. The editor's size. */
    juce::Rectangle<int> size() const;
    /** Message thread. The editor's area on the root window, as the X server has it. */
    juce::Rectangle<int> screenArea() const;

    /** Message thread. Sizes the editor as a host does, within what the editor allows: its own
        constrainer when it is resizable, a hosted VST3 view's own constraint, none for VST2 (a
        host cannot resize those); the window follows the size the editor took, which this
        returns once the X server has the window at that size. */
    juce::Rectangle<int> resize (int width, int height);

    /** Message thread. The real pixels of the editor's area, once two consecutive grabs agree and
        ready() accepts them: a test passes what it expects to see, so the wait ends when the
        editor has painted it. Without ready(): once the pixels have stayed the same for half a
        second and are not all black (what JUCE's host wrappers show before a plug-in paints).
        The last grab when that takes longer than a hang guard. */
    juce::Image screenshot (std::function<bool (const juce::Image&)> ready = {});

    /** Message thread. A real left click at that point of the editor (its own coordinates),
        then the messages it causes are dispatched. */
    void click (juce::Point<int> editorPosition);
    /** Message thread. Real key presses (XScreen::pressKeys), then the messages they cause are
        dispatched. False for an unknown key name. */
    bool pressKeys (const juce::String& keys);
    /** Message thread. Waits until the X focus is in the editor's own window (inside the host's,
        not the host's window itself), as after a click the editor has handled: keys typed then
        reach it. False when that never comes. */
    bool waitUntilEditorHasTheKeys();
    /** Message thread. The pointer moved there (the editor's own coordinates) without a click. */
    void hover (juce::Point<int> editorPosition);

    /** The host's own text fields: one in its toolbar along the editor's bottom, in the editor's top-level
        window, and one in a second top-level window of the host beside it. */
    enum class HostField { toolbar, otherWindow };
    /** Message thread. A real click into that field of the host, then the messages it causes are
        dispatched. */
    void clickHost (HostField field);
    /** Message thread. What that field holds: the keys that reached the host there. */
    juce::String hostText (HostField field) const;
    /** Message thread. Waits until that field holds text; false when it never does. */
    bool waitForHostText (HostField field, const juce::String& text) const;

private:
    class Window;
    class HostArea;

    EditorWindow() = default;

    /** Message thread. Waits until the X server shows the window, viewable, at the editor's size. */
    bool waitUntilShown();
    /** Message thread. Dispatches messages for a short while. */
    static void settle();
    /** Message thread. A hosted VST2 editor gets the size its plug-in gives once the editor is
        open; false when the window does not follow. */
    bool takeVst2EditorSize();
    /** Message thread. Waits until the editor's size has stayed the same for a while (the window
        following it); false when it never does. */
    bool waitUntilSizeSettles();
    void* nativeHandle() const;

    std::unique_ptr<ScreenLock> lock;
    std::unique_ptr<Window> otherWindow, window;
    HostArea* hostArea = nullptr;
    juce::AudioProcessor* processor = nullptr;
    juce::AudioProcessorEditor* content = nullptr;
    juce::String format;

    JUCE_DECLARE_NON_COPYABLE (EditorWindow)
};

/*  A dialog of the host's own, a top-level window of one colour with a text field, opened while
    the plug-in's windows show, as a DAW asks a question. Every member runs on the message thread.
*/
class HostDialog
{
public:
    /** Message thread. Opens it centred on that root point and waits until the X server shows it
        there; nullptr with a reason when that fails. */
    static std::unique_ptr<HostDialog> open (juce::Point<int> rootCentre, juce::String& error);
    ~HostDialog();

    /** Message thread. Its area on the root, as the X server has it. */
    juce::Rectangle<int> screenArea() const;
    /** Message thread. What its field holds. */
    juce::String text() const;

    static constexpr juce::uint32 colour = 0xff2a9d5c;

private:
    class Window;
    HostDialog() = default;
    std::unique_ptr<Window> window;
};

/** Two colours of a screenshot alike within tolerance in red, green and blue (the screen's
    pixels have no alpha to compare). */
inline bool nearOnScreen (juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}
} // namespace KorvelTest

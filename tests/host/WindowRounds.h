// Rounds of a user's and a DAW's quick moves on hosted VST2 editors: the built Leader (VST3) in
// the host harness with three lsp modules, its editor on the X display, real X clicks. Each
// window is opened and at once hidden, removed with its module, or taken by a restore of the
// chain. Shared by the screen tests (a few rounds) and the windows benchmark (many).
#pragma once

#include "PluginHost.h"

#include <memory>

namespace KorvelTest
{
class WindowRounds
{
public:
    enum class Kind
    {
        hide,   // all windows opened by a shift-click on a slot and hidden by the next at once
        remove, // slot 0's window opened by a click and its module removed by the next at once
        restore // slot 0's window opened, and the chain restored by the host as it shows
    };

    static const char* name (Kind kind);

    /** Message thread. The Leader with its modules and its editor open; nullptr with a reason in
        error when lsp-plugins-vst is not installed (skipped set) or something failed. */
    static std::unique_ptr<WindowRounds> start (juce::String& error, bool& skipped);
    ~WindowRounds();

    /** Message thread. One round; false with what did not happen in failure. The rounds of one
        kind count up from any number; every tenth opening of all windows makes the Leader's
        editor anew first, which makes its windows anew. */
    bool run (Kind kind, int round, juce::String& failure);

    static constexpr int modules = 3;

private:
    WindowRounds() = default;
    /** Message thread. The modules in the Leader's saved state. */
    int modulesInState();
    bool openLeaderEditor (juce::String& error);

    std::unique_ptr<PluginHost> host;
    juce::MemoryBlock hostState;
    EditorWindow* editor = nullptr;
};
} // namespace KorvelTest

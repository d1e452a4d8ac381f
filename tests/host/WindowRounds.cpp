#include "WindowRounds.h"

#include "TestSupport.h"
#include "XScreen.h"

#include "PluginProcessor.h"
#include "Platform/BinaryXml.h"

namespace KorvelTest
{
namespace
{
const char* const lspFiles[] = { "/usr/lib/vst/lsp-plugins/compressor-stereo.so", "/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so",
                                 "/usr/lib/vst/lsp-plugins/limiter-stereo.so" };
// Slot 0's body and its remove cross (shown while the pointer is over the slot), in the Leader
// editor's own coordinates.
const juce::Point<int> slotBody (24 + 23 + 120, 59 + 75 + 4);
const juce::Point<int> slotRemove (24 + 452 - 6, 59 + 75 + 20);
// A hang guard for what a round waits to see, not a timing goal.
constexpr int guardMs = 30000;

void* windowOf (int slot) { return XScreen::findWindowTitled (" - " + juce::String (slot + 1)); }

bool anyWindowViewable()
{
    for (int i = 0; i < WindowRounds::modules; ++i)
        if (auto* w = windowOf (i); w != nullptr && XScreen::isViewable (w))
            return true;
    return false;
}
} // namespace

const char* WindowRounds::name (Kind kind)
{
    return kind == Kind::hide ? "open-then-hide" : kind == Kind::remove ? "open-then-remove" : "open-then-restore";
}

std::unique_ptr<WindowRounds> WindowRounds::start (juce::String& error, bool& skipped)
{
    skipped = false;
    juce::Array<juce::PluginDescription> plugins;
    for (auto* file : lspFiles)
    {
        const auto d = describePlugin (file);
        if (d.uniqueId == 0)
        {
            skipped = true;
            error = juce::String (file) + " of lsp-plugins-vst is not installed";
            return nullptr;
        }
        plugins.add (d);
    }
    // The windows open right of the Leader's editor, one below the other, clear of its slots.
    const auto state = leaderStateHosting (plugins, [] (Leader::KorvelAudioProcessor& leader)
    {
        for (int i = 0; i < modules; ++i)
        {
            auto record = leader.getModuleManager().getModuleRecord (i);
            record.setProperty ("window_x", 1000, nullptr);
            record.setProperty ("window_y", 80 + 90 * i, nullptr);
        }
    });
    if (state.isEmpty())
    {
        error = "no Leader state with the lsp modules";
        return nullptr;
    }
    std::unique_ptr<WindowRounds> rounds (new WindowRounds());
    rounds->host = loadLeaderWithState (state, error);
    if (rounds->host == nullptr)
        return nullptr;
    rounds->hostState = rounds->host->getState();
    if (rounds->modulesInState() != modules)
    {
        error = "the Leader did not load its modules";
        return nullptr;
    }
    rounds->host->startAudio();
    if (! rounds->openLeaderEditor (error))
        return nullptr;
    return rounds;
}

WindowRounds::~WindowRounds()
{
    if (host != nullptr)
    {
        host->closeEditor();
        host->stopAudio();
    }
}

bool WindowRounds::openLeaderEditor (juce::String& error)
{
    editor = host->openEditor (error);
    if (editor == nullptr)
        return false;
    editor->screenshot();
    return true;
}

int WindowRounds::modulesInState()
{
    const auto root = BinaryXml::decode (pluginStateIn (host->getState()));
    int count = 0;
    std::function<void (const juce::XmlElement&)> walk = [&] (const juce::XmlElement& e)
    {
        count += e.hasTagName ("module") ? 1 : 0;
        for (auto* child : e.getChildIterator())
            walk (*child);
    };
    if (root != nullptr)
        walk (*root);
    return count;
}

bool WindowRounds::run (Kind kind, int round, juce::String& failure)
{
    const auto fail = [&] (const juce::String& what)
    {
        failure = what;
        return false;
    };
    if (kind == Kind::hide)
    {
        if (round % 10 == 9)
        {
            host->closeEditor();
            if (! openLeaderEditor (failure))
                return false;
        }
        const auto at = editor->screenArea().getPosition();
        // Each shift-click toggles all windows: the second one hides what the first opened.
        XScreen::shiftClick (at + slotBody);
        XScreen::shiftClick (at + slotBody);
        // No event tells that both clicks have been handled when the windows were hidden before
        // (and never shown on the server in between): a moment for the Leader to take them.
        PluginHost::pumpMessages (100);
        if (! PluginHost::waitUntil ([] { return windowOf (modules - 1) != nullptr; }, guardMs))
            return fail ("the windows never opened");
        if (! PluginHost::waitUntil ([] { return ! anyWindowViewable(); }, guardMs))
            return fail ("a window stayed shown");
        return true;
    }
    if (kind == Kind::remove)
    {
        const auto at = editor->screenArea().getPosition();
        XScreen::click (at + slotBody);
        XScreen::click (at + slotRemove);
        if (! PluginHost::waitUntil ([this] { return modulesInState() == modules - 1; }, guardMs))
            return fail ("the module was not removed");
        if (windowOf (0) != nullptr && XScreen::isViewable (windowOf (0)))
            return fail ("the removed module's window stayed");
        // The chain back for the next round.
        host->setState (hostState);
        if (! PluginHost::waitUntil ([this] { return modulesInState() == modules; }, guardMs))
            return fail ("the chain did not come back");
        editor->screenshot();
        return true;
    }
    const auto at = editor->screenArea().getPosition();
    XScreen::click (at + slotBody);
    if (! PluginHost::waitUntil ([] { return windowOf (0) != nullptr; }, guardMs))
        return fail ("the window never opened");
    // A DAW restores from its own thread or from the message thread.
    if (round % 2 == 0)
        host->setState (hostState);
    else
        host->setStateFromOtherThread (hostState);
    if (! PluginHost::waitUntil ([] { return windowOf (0) == nullptr; }, guardMs))
        return fail ("the window outlived the restore");
    if (modulesInState() != modules)
        return fail ("the restore lost a module");
    return true;
}
} // namespace KorvelTest

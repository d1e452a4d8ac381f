// snap: loads a built plug-in as the harness does, opens its editor in a real window, optionally
// restores a state, resizes it and clicks or types into it, and writes what the screen shows.
#include "PluginHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace
{
// Printed to stderr whenever parse rejects the arguments; main then returns 2.
constexpr const char* usage =
    "usage: snap PLUGIN [--state FILE] [--size WxH] [--click X,Y]... [--key KEY]... [--out PNG]\n"
    "  PLUGIN   a .vst3 bundle or a VST2 .so\n"
    "  --state  raw bytes a host stores for the plug-in (its getStateInformation), restored first\n"
    "  --size   resize the editor as a host does (within what the editor allows)\n"
    "  --click  a left click at X,Y of the editor; --key an X key name (\"Return\", \"Control+z\");\n"
    "           both in the order given\n"
    "  --out    the PNG to write (default snap.png)\n"
    "Uses $DISPLAY, and a temporary data folder unless KORVEL_DATA_DIR is set.\n";

// One input step, replayed in command-line order: isClick picks whether at or keys is used.
struct Action
{
    bool isClick = false;
    juce::Point<int> at;
    juce::String keys;
};

struct Options
{
    // A default-constructed File means "not given" for plugin and state; out defaults to snap.png
    // in the working directory.
    juce::File plugin, state, out { juce::File::getCurrentWorkingDirectory().getChildFile ("snap.png") };
    std::optional<juce::Point<int>> size;
    std::vector<Action> actions;
};

// Accepts exactly two non-empty tokens of digits and minus signs: "640x480" split on "x" gives
// (640, 480), while "640x" gives one token and so nullopt.
std::optional<juce::Point<int>> pairOf (const juce::String& text, const char* separator)
{
    const auto parts = juce::StringArray::fromTokens (text, separator, {});

    if (parts.size() != 2 || ! parts[0].containsOnly ("-0123456789") || ! parts[1].containsOnly ("-0123456789")
        || parts[0].isEmpty() || parts[1].isEmpty())
        return std::nullopt;

    return juce::Point<int> (parts[0].getIntValue(), parts[1].getIntValue());
}

// Any usage error yields nullopt, and main prints the usage; the first argument not starting with
// "--" is the plug-in, and a second such argument is an error.
std::optional<Options> parse (const juce::StringArray& args)
{
    Options o;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // Every option takes a value, so an option given last fails here before its name is even
        // checked.
        const bool hasValue = i + 1 < args.size();

        if (! a.startsWith ("--"))
        {
            if (o.plugin != juce::File())
                return std::nullopt;

            // Relative paths are resolved against the working directory, as for --state and --out.
            o.plugin = juce::File::getCurrentWorkingDirectory().getChildFile (a);
        }
        else if (! hasValue)
        {
            return std::nullopt;
        }
        else if (a == "--state")
        {
            o.state = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]);
        }
        else if (a == "--out")
        {
            o.out = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]);
        }
        else if (a == "--size")
        {
            o.size = pairOf (args[++i], "x");

            // Both sides must be positive: "0x480" or "-1x480" is rejected.
            if (! o.size || o.size->x <= 0 || o.size->y <= 0)
                return std::nullopt;
        }
        else if (a == "--click")
        {
            const auto at = pairOf (args[++i], ",");

            if (! at)
                return std::nullopt;

            o.actions.push_back ({ true, *at, {} });
        }
        else if (a == "--key")
        {
            o.actions.push_back ({ false, {}, args[++i] });
        }
        else
        {
            return std::nullopt;
        }
    }

    // The plug-in is the only required argument.
    if (o.plugin == juce::File())
        return std::nullopt;

    return o;
}

int fail (const juce::String& message)
{
    std::cerr << "snap: " << message << "\n";
    return 1;
}

/** Message thread. */
int run (const Options& o)
{
    juce::String error;
    auto host = KorvelTest::PluginHost::load (o.plugin, error);

    if (host == nullptr)
        return fail (error);

    // The state is restored before the editor opens, so the editor shows the restored plug-in.
    if (o.state != juce::File())
    {
        juce::MemoryBlock state;

        if (! o.state.loadFileAsData (state))
            return fail ("Cannot read the state " + o.state.getFullPathName());

        host->setState (state);
    }

    auto* window = host->openEditor (error);

    if (window == nullptr)
        return fail (error);

    if (o.size)
        window->resize (o.size->x, o.size->y);

    // Input is aimed at what the editor shows, so it must show first.
    if (! o.actions.empty())
        window->screenshot();

    // The first unknown key ends the run with exit code 1, and no later action is performed.
    for (const auto& action : o.actions)
    {
        if (action.isClick)
            window->click (action.at);
        else if (! window->pressKeys (action.keys))
            return fail ("Unknown key " + action.keys);
    }

    const auto image = window->screenshot();

    if (image.isNull())
        return fail ("Nothing to photograph: the editor's window is off the screen");

    // The old file is deleted first because juce::FileOutputStream appends to an existing file.
    o.out.deleteFile();
    juce::FileOutputStream stream (o.out);

    if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
        return fail ("Cannot write " + o.out.getFullPathName());

    // On success prints the written path and the image size, e.g. "/tmp/snap.png: 500x621".
    std::cout << o.out.getFullPathName() << ": " << image.getWidth() << "x" << image.getHeight() << "\n";
    return 0;
}
} // namespace

// Exit codes: 2 for bad arguments, 1 for any failure in run, 0 when the PNG was written.
int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const auto options = parse (args);

    if (! options)
    {
        std::cerr << usage;
        return 2;
    }

    // A plug-in must not touch the user's own data folder unless asked to.
    std::unique_ptr<juce::TemporaryFile> dataFolder;
    const char* dataDir = std::getenv ("KORVEL_DATA_DIR");

    // An empty KORVEL_DATA_DIR counts as unset.
    if (dataDir == nullptr || *dataDir == 0)
    {
        // TemporaryFile only supplies a unique path; the folder is created there and handed to the
        // plug-in through the environment before JUCE starts.
        dataFolder = std::make_unique<juce::TemporaryFile> (juce::String ("snap-data"));
        dataFolder->getFile().createDirectory();
        ::setenv ("KORVEL_DATA_DIR", dataFolder->getFile().getFullPathName().toRawUTF8(), 1);
    }

    int result = 0;
    {
        // The inner scope shuts JUCE and the host down before the data folder is deleted below.
        juce::ScopedJuceInitialiser_GUI juce;
        result = run (*options);
    }

    if (dataFolder != nullptr)
        dataFolder->getFile().deleteRecursively();

    return result;
}

// The plug-in browser over a generated cache of 5000 plug-ins: how long it takes to fill when it
// first shows, and how long one rebuild takes per keystroke of a search typed and erased again,
// with favourites, user filings and a category table of its size.
#include "BenchSupport.h"

#include "GUI/Dialogs.h"
#include "GUI/ModuleBrowser.h"
#include "Platform/DataFolder.h"
#include "PluginProcessor.h"
#include "Preferences/Preferences.h"
#include "Scan/DescriptionsFile.h"
#include "Scan/Sondrak.h"

#include <cstdio>

namespace
{
// The size of the generated cache: opening waits until the browser's list holds exactly this many,
// and run fails with 1 otherwise.
constexpr int pluginCount = 5000;
// The pass mark applies to the slowest single rebuild, not the median, and main returns 0 only
// when it is met.
constexpr double keystrokeTargetMs = 100.0;

juce::Array<juce::PluginDescription> generatedPlugins()
{
    // The words and declared tables share the index kind, so a VST3 plug-in's category matches the
    // word in its name, while every VST one gets "Effect" instead.
    static const char* const words[] { "Verb", "Comp", "Delay", "EQ", "Chorus", "Tape", "Limiter", "Gate", "Phaser", "Drive" };
    static const char* const declared[] { "Fx|Reverb", "Fx|Dynamics", "Fx|Delay", "Fx|EQ", "Fx|Modulation", "Fx|Distortion", "Fx|Mastering", "Fx|Dynamics", "Fx", "Fx|Distortion" };
    juce::Array<juce::PluginDescription> plugins;
    // The fixed seed makes every run generate the same cache.
    juce::Random random (17);
    for (int i = 0; i < pluginCount; ++i)
    {
        juce::PluginDescription d;
        const auto kind = random.nextInt (10);
        // Names stay unique through i, and i % 97 spreads them over 97 makers; for example, i =
        // 200 gives "Maker6 <word> 200".
        d.name = d.descriptiveName = juce::String ("Maker") + juce::String (i % 97) + " " + words[kind] + " " + juce::String (i);
        // Every third plug-in (i = 0, 3, 6, ...) is VST, which is 1667 of the 5000.
        d.pluginFormatName = i % 3 == 0 ? "VST" : "VST3";
        d.category = d.pluginFormatName == "VST" ? "Effect" : declared[kind];
        d.manufacturerName = "Maker" + juce::String (i % 97);
        d.fileOrIdentifier = "/plugins/" + d.name.replaceCharacter (' ', '-') + (d.pluginFormatName == "VST" ? ".so" : ".vst3");
        d.uniqueId = d.deprecatedUid = 100000 + i;
        d.numInputChannels = i % 11 == 0 ? 4 : 2;
        d.numOutputChannels = 2;
        d.version = "1.0";
        plugins.add (d);
    }
    return plugins;
}

int run()
{
    const auto plugins = generatedPlugins();
    // The cache is written where Sondrak reads it, so opening the browser reads this generated
    // list.
    if (DescriptionsFile::write (Sondrak::getCacheFile(), "cachedPlugins", plugins) != FileReplace::Outcome::done)
    {
        std::printf ("browser: the generated cache could not be written\n");
        return 1;
    }
    juce::String table;
    // Each row takes every fifth plug-in (indices 0 to 4995) and files it under one of seven
    // "Vintage n" groups, with n = i % 7.
    for (int i = 0; i < 1000; ++i)
        table << plugins[i * 5].manufacturerName << "|" << plugins[i * 5].descriptiveName << "|Special FX|Vintage " << (i % 7) << "\n";
    DataFolder::get().getChildFile (CategorizeTable::fileName).replaceWithText (table);

    auto processor = std::make_unique<Leader::KorvelAudioProcessor>();
    Preferences preferences ("preferences.vrel");
    Dialogs dialogs;
    ModuleBrowser browser (processor->getModuleManager(), preferences, dialogs);
    // The favourites are plug-ins 0, 7, ... 2093 and the filings are 0, 11, ... 3289, 300 distinct
    // ones each.
    for (int i = 0; i < 300; ++i)
        browser.lists.toggleFavourite (plugins[i * 7].createIdentifierString());
    browser.lists.addCategory ("Mine");
    for (int i = 0; i < 300; ++i)
        browser.lists.addPluginToCategory (plugins[i * 11].createIdentifierString(), "Mine");

    // The clock starts before setVisible, so the open time covers the cache read and the filling;
    // the messages are pumped until the list is full or 30 s pass.
    const auto openStart = KorvelBench::nowMs();
    browser.setVisible (true);
    while (browser.lists.getAllPlugins().size() < pluginCount && KorvelBench::nowMs() - openStart < 30000)
        KorvelBench::pump (1);
    const auto openMs = KorvelBench::nowMs() - openStart;
    if (browser.lists.getAllPlugins().size() != pluginCount)
    {
        std::printf ("browser: the list never arrived (%d plug-ins)\n", browser.lists.getAllPlugins().size());
        return 1;
    }

    std::vector<double> keystrokes;
    const juce::String typed ("maker1 verb");
    const auto keystroke = [&] (const juce::String& text)
    {
        // The text is set without notification and onTextChange is then called by hand, so only
        // the rebuild that onTextChange runs is timed.
        browser.searchField.setText (text, juce::dontSendNotification);
        const auto start = KorvelBench::nowMs();
        browser.searchField.onTextChange();
        keystrokes.push_back (KorvelBench::nowMs() - start);
    };
    // Each round types the 11 characters one at a time and then erases them back to an empty
    // search: 22 keystrokes a round, 110 in all, so keystrokes is never empty below.
    for (int round = 0; round < 5; ++round)
    {
        for (int n = 1; n <= typed.length(); ++n)
            keystroke (typed.substring (0, n));
        for (int n = typed.length(); --n >= 0;)
            keystroke (typed.substring (0, n));
    }

    const auto worst = *std::max_element (keystrokes.begin(), keystrokes.end());
    std::printf ("browser: %d plug-ins (300 favourites, 300 filed, a table of 1000 rows)\n", pluginCount);
    std::printf ("browser: open (cache read and lists filled) %.1f ms\n", openMs);
    std::printf ("browser: rebuild per keystroke over %zu keystrokes: median %.1f ms, 95th %.1f ms, worst %.1f ms (target %.0f ms: %s)\n",
                 keystrokes.size(), KorvelBench::percentile (keystrokes, 0.5), KorvelBench::percentile (keystrokes, 0.95), worst,
                 keystrokeTargetMs, worst <= keystrokeTargetMs ? "met" : "NOT met");
    return worst <= keystrokeTargetMs ? 0 : 1;
}
} // namespace

int main()
{
    // The generated cache, the table and the preferences all go to a temporary data folder; this
    // returns run's result, or 2 when no folder could be made.
    return KorvelBench::runInOwnDataFolder (run);
}

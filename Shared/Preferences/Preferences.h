// The settings that every instance and the scanner share, in "preferences.vrel" in the data folder.
// Each owner reads the file once and rewrites it whole after every change it makes.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

class Preferences : public juce::ValueTree::Listener
{
public:
    /** Message thread. Reads the file, or creates it (and the data folder). */
    explicit Preferences (const juce::String& fileName);
    ~Preferences() override;

    /** Message thread. A missing key is first written with its default. */
    juce::var getOrCreate (const juce::String& key, const juce::var& defaultValue);

    /** Message thread. Writes the whole tree through a temporary file; false when that fails. */
    bool save();

    juce::File getFile() const;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override {}
    void valueTreeRedirected (juce::ValueTree&) override {}

    const juce::Identifier rootType { "preferences" };
    const juce::String fileName;
    juce::ValueTree tree;

private:
    void keepUnreadableFileAside (const juce::File& file);

    JUCE_DECLARE_NON_COPYABLE (Preferences)
};

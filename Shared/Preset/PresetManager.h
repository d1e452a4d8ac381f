// The Leader's presets: files in the data folder's "presets" (any depth), each the binary XML
// wrapper around "Preset" with the parameter tree and the module tree. Message thread only.
#pragma once

#include "Platform/FileReplace.h"

#include <juce_core/juce_core.h>

#include <list>
#include <string>
#include <vector>

class PresetManager
{
public:
    struct FileListEntry
    {
        juce::File file;
        std::string name;
        int index = -1;
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void onPresetList (const std::vector<FileListEntry>& presets) = 0;
        virtual void onPresetLoaded (std::string name, int index) = 0;
        virtual void onPresetSaved (std::string name) = 0;
        virtual void onPresetRestored (std::string name) = 0;
    };

    class Serializer
    {
    public:
        virtual ~Serializer() = default;
        virtual bool serialize (juce::XmlElement* element) = 0;
        virtual bool deserialize (juce::XmlElement* element) = 0;
    };

    PresetManager (Serializer* serializer, const std::string& extension, int depthLimit);
    virtual ~PresetManager();

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    void rescan();
    bool loadPreset (const juce::File& file, bool findIndex);
    bool saveToFile (const juce::File& target);
    /** The name is cleaned into a file name inside the presets folder; a name that cannot
        be (empty, dots only, "~..."), or a failed write, gives false. */
    bool savePreset (const juce::String& name);

    void writeCurrentPresetName (juce::XmlElement& element) const;
    void restoreCurrentPresetName (const juce::XmlElement& element);

    const std::vector<FileListEntry>& getPresets() const { return presets; }
    int getCurrentIndex() const { return currentIndex; }
    const std::string& getCurrentName() const { return currentName; }
    const std::string& getExtension() const { return extension; }
    const juce::File& getFolder() const { return folder; }

    /** The file saveToFile writes for that one: it, with the presets' extension. */
    juce::File fileFor (const juce::File& requested) const;
    /** The file a preset name is saved to, or an invalid File when the name is refused. A
        name longer than getMaxNameBytes() is cut there, at a character's start. */
    juce::File fileForName (const juce::String& name) const;
    /** The most UTF-8 bytes of a preset's name in its file name: what a file name holds, less
        the extension and the room the file's replacement needs beside it. */
    size_t getMaxNameBytes() const { return FileReplace::maxTargetNameBytes - 1 - extension.size(); }

    /** Its first characters, as many as fit maxBytes in UTF-8. */
    static juce::String limitToBytes (const juce::String& text, size_t maxBytes);

    const juce::Identifier rootTag { "Preset" };

private:
    std::vector<FileListEntry> listFolder (const juce::String& relativePath) const;
    void scanFolder (const juce::String& relativePath, int depth);
    bool hasPresetExtension (const juce::String& fileName) const;
    std::string presetNameFromPath (const juce::String& fullPath) const;
    bool applyPresetData (const juce::MemoryBlock& data, const std::string& name, int index);

    Serializer* const serializer;
    const std::string extension;
    const int depthLimit;
    const juce::File folder;
    std::list<Listener*> listeners;
    std::vector<FileListEntry> presets;
    int currentIndex = -1;
    std::string currentName { "Default" };

    JUCE_DECLARE_NON_COPYABLE (PresetManager)
};

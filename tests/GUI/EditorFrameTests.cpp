// The window both plug-ins' editors are built in.
#include "TestSupport.h"

#include "GUI/EditorFrame.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
// The corners of the top strip and the middle of an empty view, where only the background shows
// (the Leader's view draws its bottom strip and an emblem over it).
void expectFrameLook (juce::Component& editor, bool withView = false)
{
    EXPECT_EQ (editor.getWidth(), 500);
    EXPECT_EQ (editor.getHeight(), 621);

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 500);
    const std::vector<std::pair<int, int>> points = withView ? std::vector<std::pair<int, int>> { { 0, 0 }, { 499, 0 }, { 60, 300 }, { 440, 300 } }
                                                             : std::vector<std::pair<int, int>> { { 0, 0 }, { 499, 0 }, { 250, 310 }, { 0, 620 }, { 499, 620 } };
    for (auto [x, y] : points)
        EXPECT_EQ (image.getPixelAt (x, y).getARGB(), 0xff373644u) << x << "," << y;
}
} // namespace

TEST (EditorFrame, theLeadersEditorHasTheDesignSizeAndPaintsItsBackground)
{
    KorvelTest::freshDataFolder();
    auto processor = std::make_unique<Leader::KorvelAudioProcessor>();
    ASSERT_TRUE (processor->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_NE (dynamic_cast<EditorFrame*> (editor.get()), nullptr);
    expectFrameLook (*editor, true);

    editor.reset();
    processor.reset();
}

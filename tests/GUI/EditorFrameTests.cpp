// The window both plug-ins' editors are built in.
#include "TestSupport.h"

#include "GUI/EditorFrame.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
void expectFrameLook (juce::Component& editor)
{
    EXPECT_EQ (editor.getWidth(), 500);
    EXPECT_EQ (editor.getHeight(), 621);

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 500);
    for (auto [x, y] : { std::pair { 0, 0 }, { 499, 0 }, { 250, 310 }, { 0, 620 }, { 499, 620 } })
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
    expectFrameLook (*editor);

    editor.reset();
    processor.reset();
}

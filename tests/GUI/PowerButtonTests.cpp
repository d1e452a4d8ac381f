// The slots' power, parallel and disclosure toggles: bound to a Leader's real slot parameters on
// the next turn of the message thread, once per pair.
#include "GUI/ButtonTestSupport.h"
#include "TestSupport.h"

#include "GUI/Artwork.h"
#include "GUI/PowerButton.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// The Leader is built after the fresh data folder, so its parameters come from a clean state.
struct PowerFixture : ::testing::Test
{
    PowerFixture()
    {
        KorvelTest::freshDataFolder();
        processor = std::make_unique<Leader::KorvelAudioProcessor>();
    }

    // Releases the Leader explicitly once the test's buttons are gone.
    ~PowerFixture() override { processor.reset(); }

    ParameterManager& parameters() { return processor->getParameterManager(); }
    // The value tree state of the Leader's parameters, which setParameter binds to.
    juce::AudioProcessorValueTreeState* state() { return &parameters().getValueTreeState(); }

    std::unique_ptr<Leader::KorvelAudioProcessor> processor;
};
} // namespace

TEST_F (PowerFixture, bindsOnTheNextTurnAndOnceForTheSamePair)
{
    PowerButton button (PowerButton::onOff);
    // The same identifier twice before the message thread turns must still make only one
    // attachment.
    button.setParameter (state(), "A_power");
    button.setParameter (state(), "A_power");
    EXPECT_FALSE (button.isAttached()) << "the binding waits for the message thread's next turn";
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_TRUE (button.isAttached());
    EXPECT_EQ (button.attachmentsMade(), 1);
    // Binding again to the pair it already has makes no new attachment, so the count stays 1.
    button.setParameter (state(), "A_power");
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (button.attachmentsMade(), 1);

    // The button and its parameter follow each other (A_power starts on).
    EXPECT_TRUE (button.getToggleState());
    // A parameter change reaches the button on a later turn, so the queue is run before reading
    // the toggle.
    parameters().setValue ("A_power", 0.0f);
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_FALSE (button.getToggleState());
    // A click writes through the attachment, setting A_power back to 1.
    button.triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (parameters().getValue ("A_power"), 1.0f);

    // Another identifier rebinds: the old parameter no longer moves the button.
    button.setParameter (state(), "B_parallel");
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (button.attachmentsMade(), 2);
    // The new binding takes B_parallel's current value, whatever it was.
    EXPECT_EQ (button.getToggleState(), parameters().getValue ("B_parallel") > 0.5f);
    const bool parallel = button.getToggleState();
    // A_power moves but the toggle keeps B_parallel's state, so the old attachment is gone.
    parameters().setValue ("A_power", 0.0f);
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (button.getToggleState(), parallel);
    button.triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (parameters().getValue ("B_parallel") > 0.5f, ! parallel);
    EXPECT_EQ (parameters().getValue ("A_power"), 0.0f);

    // No state: unbound.
    button.setParameter (nullptr, "B_parallel");
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_FALSE (button.isAttached());
    const float before = parameters().getValue ("B_parallel");
    button.triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (parameters().getValue ("B_parallel"), before);
}

// The binding is posted while the button is alive and runs after it is deleted. The test passes if
// that turn and the later parameter change touch nothing.
TEST_F (PowerFixture, aButtonDeletedBeforeItsTurnBindsNothing)
{
    auto button = std::make_unique<PowerButton> (PowerButton::onOff);
    button->setParameter (state(), "C_power");
    button.reset();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    parameters().setValue ("C_power", 0.0f);
    ASSERT_TRUE (KorvelTest::runPostedMessages());
}

TEST (PowerButton, drawsItsImageOrArrowForTheToggleState)
{
    // Reference image: a clear 26 by 26 ARGB image with the artwork centred in a 13 by 13 box.
    auto expected = [] (Artwork::Bitmap bitmap) {
        juce::Image image (juce::Image::ARGB, 26, 26, true);
        juce::Graphics g (image);
        // a = b = (26 - 17) / 2 = 4.5: the image's box is (6.5, 6.5, 13, 13).
        g.drawImage (Artwork::image (bitmap), { 6.5f, 6.5f, 13.0f, 13.0f }, juce::RectanglePlacement::centred);
        return image;
    };
    PowerButton power (PowerButton::onOff);
    power.setSize (26, 26);
    EXPECT_TRUE (ButtonTest::samePixels (ButtonTest::snapshot (power), expected (Artwork::Bitmap::powerOff)));
    power.setToggleState (true, juce::dontSendNotification);
    EXPECT_TRUE (ButtonTest::samePixels (ButtonTest::snapshot (power), expected (Artwork::Bitmap::powerOn)));
    // The left 6 columns stay clear: the image starts at 6.5.
    EXPECT_TRUE (ButtonTest::blank (ButtonTest::snapshot (power).getClippedImage ({ 0, 0, 6, 26 })));

    // The arrow: right while off, down while on, in FFD9D9D9, inside (8, 7.5, 10, 11).
    PowerButton arrow (PowerButton::disclosure);
    arrow.setSize (26, 26);
    const auto right = ButtonTest::snapshot (arrow);
    arrow.setToggleState (true, juce::dontSendNotification);
    const auto down = ButtonTest::snapshot (arrow);
    ButtonTest::keep (right, "power-arrow-right");
    ButtonTest::keep (down, "power-arrow-down");
    // Both arrows need more than 10 pixels within 2 of the arrow colour, and clear bands at
    // columns 0 to 6 and 19 to 25.
    for (const auto* image : { &right, &down })
    {
        EXPECT_GT (ButtonTest::countNear (*image, juce::Colour (0xffd9d9d9), 2), 10);
        EXPECT_TRUE (ButtonTest::blank (image->getClippedImage ({ 0, 0, 7, 26 })));
        EXPECT_TRUE (ButtonTest::blank (image->getClippedImage ({ 19, 0, 7, 26 })));
    }
    // Right: full height on the left, narrow towards its tip; down: full width at the top.
    EXPECT_GT (right.getPixelAt (9, 15).getAlpha(), 200);
    EXPECT_LT (right.getPixelAt (14, 9).getAlpha(), 30);
    EXPECT_GT (right.getPixelAt (14, 13).getAlpha(), 200);
    // Down: the top row at (14, 9) is filled, (9, 15) beside the lower point is clear, (13, 15)
    // near the point is filled.
    EXPECT_GT (down.getPixelAt (14, 9).getAlpha(), 200);
    EXPECT_LT (down.getPixelAt (9, 15).getAlpha(), 30);
    EXPECT_GT (down.getPixelAt (13, 15).getAlpha(), 200);
    EXPECT_FALSE (ButtonTest::samePixels (right, down));
}

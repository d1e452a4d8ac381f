// A Leader in the test process whose plug-in cache knows the gain fixture, prepared as a host
// prepares it: what the editor's component tests build on.
#pragma once

#include "TestSupport.h"

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>

struct LeaderTestFixture : ::testing::Test
{
    LeaderTestFixture()
    {
        gain = KorvelTest::freshFolderCachingTheGainFixture();
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        leader->prepareToPlay (48000.0, 256);
        KorvelTest::runPostedMessages();
    }

    /** Message thread. That many gain fixtures appended to the chain. */
    void addGainModules (int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE (modules().addModule (modules().getNumModules(), gain.uniqueId));
    }

    ModuleManager& modules() { return leader->getModuleManager(); }
    ParameterManager& parameters() { return leader->getParameterManager(); }

    juce::PluginDescription gain;
    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
};

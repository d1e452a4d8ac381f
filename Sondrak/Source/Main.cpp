/*
 * Hands the program's start to JUCE, which creates and runs a SondrakApp.
 */
#include "Application.h"

START_JUCE_APPLICATION (SondrakApp)

# JUCE's VST2 code expects the classic header layout; FST differs in a few places.
# We put our own pluginterfaces/vst2.x headers ahead of the system ones: they include
# the installed FST header and give JUCE the layout and opcode values it relies on.
find_path(KORVEL_FST_DIR fst.h PATHS /usr/include/pluginterfaces/fst REQUIRED NO_DEFAULT_PATH)
set(KORVEL_VST2_INCLUDE_DIR "${CMAKE_BINARY_DIR}/vst2")
# configure_file leaves an unchanged file alone, so a reconfigure rebuilds nothing.
configure_file("${CMAKE_CURRENT_LIST_DIR}/vst2/aeffect.h.in"
               "${KORVEL_VST2_INCLUDE_DIR}/pluginterfaces/vst2.x/aeffect.h" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/vst2/aeffectx.h.in"
               "${KORVEL_VST2_INCLUDE_DIR}/pluginterfaces/vst2.x/aeffectx.h" @ONLY)

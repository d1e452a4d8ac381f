# JUCE's VST2 host, patched at build time: juce_audio_processors is compiled from a copy of its
# unity file that includes a patched copy of format_types/juce_VSTPluginFormat.cpp, both written
# into the build folder; every other file comes from the installed module unchanged.
#
# Why: on Linux the host's answer to a plug-in's audioMasterSizeWindow takes the message manager
# lock on whatever thread asks. A plug-in that asks from its own UI thread (lsp's VST2 editors do)
# while the message thread waits for that thread (lsp's effEditClose and effEditIdle join it)
# deadlocks the host for ever. Patched: a size asked off the message thread is posted to the
# message thread (the latest size wins) and the call returns at once; on the message thread it is
# applied as before.
#
# The patch is an exact text replacement of the framework's function: configuring stops with an
# error when the installed JUCE no longer holds that text, so the patch is never silently lost.
#
# korvel_patch_juce_vst2_host(<module target>) swaps the module's unity source for the copy.

set(KORVEL_JUCE_PATCH_DIR "${CMAKE_BINARY_DIR}/juce_patched/juce_audio_processors")

function(korvel_patch_juce_vst2_host module_target)
    get_target_property(sources ${module_target} INTERFACE_SOURCES)
    set(unity "")
    foreach(source IN LISTS sources)
        if(source MATCHES "/juce_audio_processors/juce_audio_processors\\.cpp$")
            set(unity "${source}")
        endif()
    endforeach()
    if(NOT unity)
        message(FATAL_ERROR "JUCE's VST2 host patch: ${module_target} has no juce_audio_processors.cpp among its sources")
    endif()
    get_filename_component(module_dir "${unity}" DIRECTORY)
    set(original "${module_dir}/format_types/juce_VSTPluginFormat.cpp")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${unity}" "${original}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")

    file(READ "${original}" text)
    string(REPLACE "\r\n" "\n" text "${text}")

    set(old [=[
    void setWindowSize (int width, int height)
    {
       #if JUCE_LINUX || JUCE_BSD
        const MessageManagerLock mmLock;
       #endif

        updateSizeFromEditor (width, height);
    }
]=])
    set(new [=[
    // Patched for Korvel (cmake/JuceVst2HostPatch.cmake): a plug-in's own thread may ask while
    // the message thread waits for that thread, so off the message thread the size is posted
    // instead of waiting for the message manager lock.
    void setWindowSize (int width, int height)
    {
        if (! MessageManager::getInstance()->isThisTheMessageThread())
        {
            pendingEditorSize.post (width, height);
            return;
        }

        updateSizeFromEditor (width, height);
    }

    // The latest size a plug-in asked for off the message thread, applied on the message thread.
    struct PendingEditorSize final : private juce::AsyncUpdater
    {
        explicit PendingEditorSize (VSTPluginInstance& o) : owner (o) {}
        ~PendingEditorSize() override { cancelPendingUpdate(); }

        void post (int width, int height)
        {
            size.store (((uint64) (uint32) width << 32) | (uint64) (uint32) height);
            triggerAsyncUpdate();
        }

        void handleAsyncUpdate() override
        {
            const auto s = size.load();
            owner.updateSizeFromEditor ((int) (uint32) (s >> 32), (int) (uint32) s);
        }

        VSTPluginInstance& owner;
        std::atomic<uint64> size { 0 };
    };

    PendingEditorSize pendingEditorSize { *this };
]=])
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "JUCE's VST2 host patch no longer applies: ${original} lacks the setWindowSize "
                            "that cmake/JuceVst2HostPatch.cmake replaces. Check the new JUCE for the deadlock "
                            "it fixes and update or drop the patch.")
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")
    # The copy's own includes are the module's files beside the original.
    string(REGEX REPLACE "#include \"(juce_[A-Za-z0-9_]+\\.h)\"" "#include \"${module_dir}/format_types/\\1\"" text "${text}")

    file(READ "${unity}" unity_text)
    set(vst_include "#include \"format_types/juce_VSTPluginFormat.cpp\"")
    string(FIND "${unity_text}" "${vst_include}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "JUCE's VST2 host patch no longer applies: ${unity} does not include "
                            "format_types/juce_VSTPluginFormat.cpp as cmake/JuceVst2HostPatch.cmake expects.")
    endif()
    string(REPLACE "${vst_include}" "#include \"${KORVEL_JUCE_PATCH_DIR}/juce_VSTPluginFormat.cpp\"" unity_text "${unity_text}")
    # Every other include of the unity file is the installed module's own file.
    string(REGEX REPLACE "#include \"([a-z_]+/[^\"]+|juce_audio_processors\\.h)\"" "#include \"${module_dir}/\\1\"" unity_text "${unity_text}")

    # Written only when changed, so a reconfigure rebuilds nothing.
    file(WRITE "${KORVEL_JUCE_PATCH_DIR}/juce_VSTPluginFormat.cpp.new" "${text}")
    file(COPY_FILE "${KORVEL_JUCE_PATCH_DIR}/juce_VSTPluginFormat.cpp.new" "${KORVEL_JUCE_PATCH_DIR}/juce_VSTPluginFormat.cpp" ONLY_IF_DIFFERENT)
    file(WRITE "${KORVEL_JUCE_PATCH_DIR}/juce_audio_processors.cpp.new" "${unity_text}")
    file(COPY_FILE "${KORVEL_JUCE_PATCH_DIR}/juce_audio_processors.cpp.new" "${KORVEL_JUCE_PATCH_DIR}/juce_audio_processors.cpp" ONLY_IF_DIFFERENT)
    file(REMOVE "${KORVEL_JUCE_PATCH_DIR}/juce_VSTPluginFormat.cpp.new" "${KORVEL_JUCE_PATCH_DIR}/juce_audio_processors.cpp.new")

    list(FIND sources "${unity}" index)
    list(REMOVE_AT sources ${index})
    list(INSERT sources ${index} "${KORVEL_JUCE_PATCH_DIR}/juce_audio_processors.cpp")
    set_property(TARGET ${module_target} PROPERTY INTERFACE_SOURCES "${sources}")
endfunction()

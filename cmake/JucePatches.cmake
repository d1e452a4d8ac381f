# JUCE's modules, patched at build time where their own code would crash or freeze the host. A
# patched module is compiled from a copy of its unity file that includes a patched copy of one of
# its files, both written into the build folder; every other file comes from the installed module
# unchanged. Each patch is an exact text replacement: configuring stops with an error when the
# installed JUCE no longer holds that text, so a patch is never silently lost.
#
# korvel_patch_juce_file(<module target> <file in the module> <old text> <new text>) swaps the
# module's unity source for the copy; one patched file per module.
function(korvel_patch_juce_file module_target file old new)
    set(patch_dir "${CMAKE_BINARY_DIR}/juce_patched/${module_target}")
    get_target_property(sources ${module_target} INTERFACE_SOURCES)
    set(unity "")
    foreach(source IN LISTS sources)
        if(source MATCHES "/${module_target}/${module_target}\\.cpp$")
            set(unity "${source}")
        endif()
    endforeach()
    if(NOT unity)
        message(FATAL_ERROR "JUCE patch: ${module_target} has no ${module_target}.cpp among its sources")
    endif()
    get_filename_component(module_dir "${unity}" DIRECTORY)
    set(original "${module_dir}/${file}")
    get_filename_component(original_dir "${original}" DIRECTORY)
    get_filename_component(name "${file}" NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${unity}" "${original}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")

    file(READ "${original}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "JUCE patch no longer applies: ${original} lacks the code that "
                            "cmake/JucePatches.cmake replaces. Check the new JUCE for the fault it "
                            "mends and update or drop the patch.")
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")
    # The copy's own includes are the module's files beside the original.
    string(REGEX REPLACE "#include \"(juce_[A-Za-z0-9_]+\\.h)\"" "#include \"${original_dir}/\\1\"" text "${text}")

    file(READ "${unity}" unity_text)
    set(include "#include \"${file}\"")
    string(FIND "${unity_text}" "${include}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "JUCE patch no longer applies: ${unity} does not include ${file} as "
                            "cmake/JucePatches.cmake expects.")
    endif()
    string(REPLACE "${include}" "#include \"${patch_dir}/${name}\"" unity_text "${unity_text}")
    # Every other include of the unity file is the installed module's own file.
    string(REGEX REPLACE "#include \"([a-z_]+/[^\"]+|${module_target}\\.h)\"" "#include \"${module_dir}/\\1\"" unity_text "${unity_text}")

    # Written only when changed, so a reconfigure rebuilds nothing.
    file(WRITE "${patch_dir}/${name}.new" "${text}")
    file(COPY_FILE "${patch_dir}/${name}.new" "${patch_dir}/${name}" ONLY_IF_DIFFERENT)
    file(WRITE "${patch_dir}/${module_target}.cpp.new" "${unity_text}")
    file(COPY_FILE "${patch_dir}/${module_target}.cpp.new" "${patch_dir}/${module_target}.cpp" ONLY_IF_DIFFERENT)
    file(REMOVE "${patch_dir}/${name}.new" "${patch_dir}/${module_target}.cpp.new")

    list(FIND sources "${unity}" index)
    list(REMOVE_AT sources ${index})
    list(INSERT sources ${index} "${patch_dir}/${module_target}.cpp")
    set_property(TARGET ${module_target} PROPERTY INTERFACE_SOURCES "${sources}")
endfunction()

# JUCE's VST2 host: on Linux its answer to a plug-in's audioMasterSizeWindow takes the message
# manager lock on whatever thread asks. A plug-in that asks from its own UI thread (lsp's VST2
# editors do) while the message thread waits for that thread (lsp's effEditClose and effEditIdle
# join it) deadlocks the host for ever. Patched: a size asked off the message thread is posted to
# the message thread (the latest size wins) and the call returns at once; on the message thread it
# is applied as before.
function(korvel_patch_juce_vst2_host)
    korvel_patch_juce_file(juce_audio_processors format_types/juce_VSTPluginFormat.cpp [=[
    void setWindowSize (int width, int height)
    {
       #if JUCE_LINUX || JUCE_BSD
        const MessageManagerLock mmLock;
       #endif

        updateSizeFromEditor (width, height);
    }
]=] [=[
    // Patched for Korvel (cmake/JucePatches.cmake): a plug-in's own thread may ask while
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
endfunction()

# JUCE's message manager lock: the message thread tells a waiting thread that it holds the lock
# through an event of that thread's lock object, and may still be inside that event's signal when
# the waiting thread, woken early, has taken the lock, done its work and destroyed the object (a
# MessageManagerLock on its stack). The message thread then locks a mutex that is gone: "mutex
# owner" assertions, std::system_error or a crash in a host that sets parameters or restores
# states from its own threads, as JUCE's plug-in wrappers take this lock there. Patched: a lock
# that ends first waits until the message thread has left that signal, as the message thread
# holds the message's owner lock for it.
function(korvel_patch_juce_message_lock)
    korvel_patch_juce_file(juce_events messages/juce_MessageManager.cpp [=[
        if (blockingMessage != nullptr)
        {
            blockingMessage->releaseEvent.signal();
            blockingMessage = nullptr;
        }
]=] [=[
        if (blockingMessage != nullptr)
        {
            // Patched for Korvel (cmake/JucePatches.cmake): the message thread may still be
            // signalling this lock's event; it holds the owner lock until it has left it.
            {
                const ScopedLock ownerLock (blockingMessage->ownerCriticalSection);
                blockingMessage->owner.set (nullptr);
            }

            blockingMessage->releaseEvent.signal();
            blockingMessage = nullptr;
        }
]=])
endfunction()

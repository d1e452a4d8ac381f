# juce_add_plugin for our plug-ins and test fixtures: the JUCE modules come from korvel_juce
# (compiled once), only the format wrappers are compiled per plug-in.
function(korvel_add_plugin target)
    juce_add_plugin(${target} ${ARGN})
    foreach(kind VST VST3)
        if(TARGET ${target}_${kind})
            # Hosts show the file name: "Korvel Leader.so", not "libKorvel Leader.so".
            set_target_properties(${target}_${kind} PROPERTIES PREFIX "")
        endif()
    endforeach()
endfunction()

# One of Korvel's two plug-ins: the identity they share, its own name and plug-in code, its
# processor and editor in Source/ beside the calling CMakeLists.txt, and the engine with the GUI.
function(korvel_add_product target name code)
    korvel_add_plugin(${target}
        PRODUCT_NAME "${name}"
        PLUGIN_NAME "${name}"
        COMPANY_NAME "Ombrel Audio"
        PLUGIN_MANUFACTURER_CODE Omb1
        PLUGIN_CODE ${code}
        VERSION 1.0.3
        FORMATS VST3 VST
        VST3_CATEGORIES Fx
        IS_SYNTH FALSE
        NEEDS_MIDI_INPUT FALSE
        NEEDS_MIDI_OUTPUT FALSE
        COPY_PLUGIN_AFTER_BUILD FALSE)
    target_sources(${target} PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/Source/PluginProcessor.cpp"
        "${CMAKE_CURRENT_SOURCE_DIR}/Source/PluginEditor.cpp"
        "${CMAKE_CURRENT_SOURCE_DIR}/Source/PluginFactory.cpp")
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/Source")
    target_link_libraries(${target} PUBLIC korvel_gui)
endfunction()

# The theme's palette (Leader or Follower, GUI/Theme.h) into every format of a product: the
# plug-in files themselves, so that a program linking the product's code picks its own.
function(korvel_link_palette target palette)
    string(TOLOWER "${palette}" name)
    foreach(kind VST VST3)
        if(TARGET ${target}_${kind})
            target_link_libraries(${target}_${kind} PRIVATE korvel_palette_${name})
        endif()
    endforeach()
endfunction()

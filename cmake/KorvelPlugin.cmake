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

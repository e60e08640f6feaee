# The bundle's VST3 client wrapper is JUCE 7.0.5's, built from a patched copy made here at
# configure time; the system's JUCE stays untouched. cmake/juce-vst3-client.patch:
# - reads the wrapper's own data at the end of a restored state through the plug-in's bounded
#   reader (plugin/VodedeWrapperTail.h), after checking its size against the state, instead of
#   trusting a size and counts that a damaged project can set to anything;
# - takes the bus mapping by reference in the audio callback instead of copying a vector, which
#   allocated on the audio thread in every block.
# Only the wrapper target compiles these files: the wrapper's sources are JUCE's
# juce_audio_plugin_client_VST3 sources, and juce_VST3Common.h is reached from the wrapper alone
# (the shared library hosts no VST3), so the library and the bundle keep one module config.
#
# Call after juce_add_plugin (TARGET is the plug-in's shared code target).
function(vodede_patch_juce_vst3_client target)
    set(patch_file ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/juce-vst3-client.patch)
    set(modules ${JUCE_MODULES_DIR})
    set(stage ${CMAKE_BINARY_DIR}/juce-vst3-client/stage)
    set(out ${CMAKE_BINARY_DIR}/juce-vst3-client/modules)
    set(patched juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp
                juce_audio_processors/format_types/juce_VST3Common.h)

    find_program(VODEDE_PATCH_COMMAND patch REQUIRED)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_file})

    # The patch is applied to line-feed copies of the files it changes (JUCE ships them with CRLF),
    # and only where its context matches exactly: a JUCE that differs stops the configure.
    file(REMOVE_RECURSE ${stage})
    foreach(f IN LISTS patched)
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${modules}/${f})
        file(READ ${modules}/${f} text)
        string(REPLACE "\r\n" "\n" text "${text}")
        file(WRITE ${stage}/${f} "${text}")
    endforeach()
    execute_process(
        COMMAND ${VODEDE_PATCH_COMMAND} -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch -r - -i ${patch_file}
        WORKING_DIRECTORY ${stage}
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "cmake/juce-vst3-client.patch does not apply to the JUCE in ${modules}; "
                            "the bundle would ship JUCE's unpatched VST3 wrapper.\n${output}")
    endif()

    # The rest of the client module as it is, with its timestamps; the patched files are written
    # only when their text changes, so a new configure rebuilds nothing.
    file(COPY ${modules}/juce_audio_plugin_client DESTINATION ${out} PATTERN juce_VST3_Wrapper.cpp EXCLUDE)
    foreach(f IN LISTS patched)
        configure_file(${stage}/${f} ${out}/${f} COPYONLY)
    endforeach()

    # The wrapper target compiles the copy's sources and finds the copy's headers first.
    get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
    list(TRANSFORM sources REPLACE "^${modules}/juce_audio_plugin_client/" "${out}/juce_audio_plugin_client/")
    set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${sources}")
    target_include_directories(${target}_VST3 BEFORE PRIVATE ${out})
endfunction()

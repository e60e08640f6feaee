# Applies the chosen sanitizers to everything, JUCE included, so that a fault found in a callback
# from JUCE still has a full report.
if(VODEDE_SANITIZE)
    set(_vodede_san_flags "-fsanitize=${VODEDE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all")
    if(VODEDE_SANITIZE MATCHES "undefined")
        # JUCE's own headers trip the vptr check across shared-object boundaries (the host
        # loads the bundle); keep every other UB check.
        set(_vodede_san_flags "${_vodede_san_flags} -fno-sanitize=vptr")
    endif()
    set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${_vodede_san_flags}")
    set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${_vodede_san_flags}")
    set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -fsanitize=${VODEDE_SANITIZE}")
    set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} -fsanitize=${VODEDE_SANITIZE}")
    set(CMAKE_MODULE_LINKER_FLAGS "${CMAKE_MODULE_LINKER_FLAGS} -fsanitize=${VODEDE_SANITIZE}")
endif()

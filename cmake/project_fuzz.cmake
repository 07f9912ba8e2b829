# Fuzz targets for what faces outside bytes.
#
# project_fuzz_target(<name> SOURCES <file>... LIBRARIES <lib>... LABELS <label>...
#                     [SECONDS <n>])
#   One of SOURCES defines LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize). Its seed
#   corpus is the folder corpus/<name> and its regression cases (inputs that once failed: every
#   finding becomes one) the folder regressions/<name>, both beside the CMakeLists that declares
#   it.
#   - In the fuzz preset (PROJECT_FUZZ, clang): linked with libFuzzer; the test fuzz_<name>
#     (label "fuzz") fuzzes it for SECONDS (default 30; the cache variable FUZZ_SECONDS overrides
#     every target) and prints its executions, executions per second and coverage.
#   - In every other build: linked with a driver that runs each seed and regression input once;
#     the test fuzz_<name>_inputs (label "unit") runs there, under the sanitizers too.

set(FUZZ_SECONDS "" CACHE STRING "Seconds each fuzz target runs in the fuzz preset (empty: its own)")
if(PROJECT_FUZZ)
    add_custom_target(fuzz_targets)
endif()

function(project_fuzz_target name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SECONDS" "SOURCES;LIBRARIES;LABELS")
    set(seconds 30)
    if(ARG_SECONDS)
        set(seconds ${ARG_SECONDS})
    endif()
    if(FUZZ_SECONDS)
        set(seconds ${FUZZ_SECONDS})
    endif()
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBRARIES})
    if(PROJECT_FUZZ)
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
        add_dependencies(fuzz_targets fuzz_${name})
        project_test(NAME fuzz_${name}
            COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run_fuzz.sh $<TARGET_FILE:fuzz_${name}>
                    ${corpus} ${regressions} ${seconds}
            LABELS fuzz ${ARG_LABELS}
            TIMEOUT 600)
    else()
        target_sources(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/standalone_main.cpp)
        if(BUILD_TESTING)
            set(inputs ${corpus})
            if(EXISTS ${regressions})
                list(APPEND inputs ${regressions})
            endif()
            project_test(NAME fuzz_${name}_inputs
                COMMAND fuzz_${name} ${inputs}
                LABELS unit ${ARG_LABELS})
        endif()
    endif()
endfunction()

# How every test of the project is declared, so that each one carries its labels and properties.
#
# project_gtest(<target> LABELS <label>... [ENVIRONMENT <NAME=value>...]
#               [RESOURCE_LOCK <name>...] [TIMEOUT <seconds>] [DISCOVERY_TIMEOUT <seconds>]
#               [TEST_PREFIX <prefix>])
#   Discovers the GoogleTest cases of <target> and gives every one of them these properties.
#   With TEST_PREFIX the same target can be declared again (other environment), its test names
#   starting with <prefix>.
#   <target> is built as test code (cmake/project_warnings.cmake).
#   They are set by a script that ctest runs after discovery: given through
#   gtest_discover_tests(... PROPERTIES ...), a list value such as LABELS "a;b" is flattened
#   into separate words, which then pair up with the wrong property names (the second label
#   and every later property were silently lost that way).
#
# project_test(NAME <name> COMMAND <command>... LABELS <label>... [ENVIRONMENT ...]
#              [RESOURCE_LOCK ...] [TIMEOUT <seconds>] [WORKING_DIRECTORY <dir>])
#   add_test with the same properties.
#
# Labels: one of "unit" (in-process), "system" (starts the real programs), "fuzz", "soak";
# and what is tested: "portmuxd", "kavo3home", "tools", "dll", "wine", "demo".
# Values may hold generator expressions ($<TARGET_FILE:...>).

function(_project_test_pairs out)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT" "LABELS;ENVIRONMENT;RESOURCE_LOCK")
    if(NOT ARG_LABELS)
        message(FATAL_ERROR "every test needs LABELS")
    endif()
    set(pairs "")
    foreach(property LABELS ENVIRONMENT RESOURCE_LOCK TIMEOUT)
        if(ARG_${property})
            list(JOIN ARG_${property} ";" joined)
            string(APPEND pairs " ${property} \"${joined}\"")
        endif()
    endforeach()
    set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

function(project_gtest target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT;DISCOVERY_TIMEOUT;TEST_PREFIX"
        "LABELS;ENVIRONMENT;RESOURCE_LOCK")
    set(discovery DISCOVERY_TIMEOUT 30)
    if(ARG_DISCOVERY_TIMEOUT)
        set(discovery DISCOVERY_TIMEOUT ${ARG_DISCOVERY_TIMEOUT})
    endif()
    set(list ${target}_TESTS)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
    if(ARG_TEST_PREFIX)
        string(MAKE_C_IDENTIFIER "${ARG_TEST_PREFIX}" id)
        set(list ${target}_${id}_TESTS)
        set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_${id}_properties.cmake")
        list(APPEND discovery TEST_PREFIX "${ARG_TEST_PREFIX}")
    endif()
    gtest_discover_tests(${target} ${discovery} TEST_LIST ${list})
    set_property(TARGET ${target} PROPERTY PROJECT_TEST_CODE ON)
    set(forward LABELS ${ARG_LABELS})
    foreach(property ENVIRONMENT RESOURCE_LOCK TIMEOUT)
        if(ARG_${property})
            list(APPEND forward ${property} ${ARG_${property}})
        endif()
    endforeach()
    _project_test_pairs(pairs ${forward})
    file(GENERATE OUTPUT "${script}" CONTENT
        "if(DEFINED ${list})\n    set_tests_properties(\${${list}} PROPERTIES${pairs})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

function(project_test)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;TIMEOUT;WORKING_DIRECTORY"
        "COMMAND;LABELS;ENVIRONMENT;RESOURCE_LOCK")
    set(where "")
    if(ARG_WORKING_DIRECTORY)
        set(where WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
    endif()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND} ${where})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
    foreach(property ENVIRONMENT RESOURCE_LOCK TIMEOUT)
        if(ARG_${property})
            set_tests_properties(${ARG_NAME} PROPERTIES ${property} "${ARG_${property}}")
        endif()
    endforeach()
endfunction()

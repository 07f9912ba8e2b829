# kavo_test_properties(<test target> [LABELS <label>...] [ENVIRONMENT <NAME=value>...]
#                      [RESOURCE_LOCK <name>...] [TIMEOUT <seconds>]): sets these properties on
# every test that gtest_discover_tests finds in <test target>, after discovery.
# gtest_discover_tests(... PROPERTIES LABELS "a;b" ...) flattens a list value into separate
# words, which then pair up with the wrong property names.
function(kavo_test_properties target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT" "LABELS;ENVIRONMENT;RESOURCE_LOCK")
    set(pairs "")
    foreach(property LABELS ENVIRONMENT RESOURCE_LOCK TIMEOUT)
        if(ARG_${property})
            list(JOIN ARG_${property} ";" joined)
            string(APPEND pairs " ${property} \"${joined}\"")
        endif()
    endforeach()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
    file(WRITE "${script}"
        "if(DEFINED ${target}_TESTS)\n"
        "    set_tests_properties(\${${target}_TESTS} PROPERTIES${pairs})\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# The compiler warnings of the project's own code, as two interface targets:
#
# project_warnings       -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion (and -Werror with
#                        PROJECT_WERROR): every product target (portmuxd's libraries and daemon,
#                        vndril, Kavo3Home's libraries, the tools, the simulators, benchmarks and
#                        fuzz targets)
# project_test_warnings  -Wall -Wextra (and -Werror): the tests and their helpers, where the
#                        conversion and shadowing warnings are mostly noise (literals compared
#                        with sizes, fixtures that shadow a name on purpose)
#
# project_link_warnings() is called once, after every folder was added: it links each target the
# tree builds to one of the two, so a new target gets its warnings without a line of its own.
# Test code is every target named in project_gtest(), every target declared under tests/, and
# any target given the property PROJECT_TEST_CODE.
# Warnings stay PRIVATE to the target: a static library does not hand them to its users.

add_library(project_test_warnings INTERFACE)
target_compile_options(project_test_warnings INTERFACE -Wall -Wextra)
if(PROJECT_WERROR)
    target_compile_options(project_test_warnings INTERFACE -Werror)
endif()

add_library(project_warnings INTERFACE)
target_link_libraries(project_warnings INTERFACE project_test_warnings)
target_compile_options(project_warnings INTERFACE -Wshadow -Wconversion -Wsign-conversion)

define_property(TARGET PROPERTY PROJECT_TEST_CODE
    BRIEF_DOCS "The target is test code: it gets project_test_warnings"
    FULL_DOCS "Set by project_gtest(); see cmake/project_warnings.cmake.")

function(_project_link_warnings_in dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    cmake_path(IS_PREFIX _project_tests_dir "${dir}" NORMALIZE under_tests)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        get_target_property(test_code ${target} PROJECT_TEST_CODE)
        if(under_tests OR test_code)
            target_link_libraries(${target} PRIVATE project_test_warnings)
        else()
            target_link_libraries(${target} PRIVATE project_warnings)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        _project_link_warnings_in(${subdir})
    endforeach()
endfunction()

function(project_link_warnings)
    set(_project_tests_dir ${PROJECT_SOURCE_DIR}/tests)
    _project_link_warnings_in(${PROJECT_SOURCE_DIR})
endfunction()

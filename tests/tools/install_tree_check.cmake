# Installs the build into a scratch prefix and compares what it put where with the list that
# README.md gives. Run with -DBUILD_DIR=... -DPREFIX=... -DEXPECTED=<file of relative paths>.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}): ${err}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)
if(NOT installed STREQUAL expected)
    string(REPLACE ";" "\n  " got "${installed}")
    string(REPLACE ";" "\n  " want "${expected}")
    message(FATAL_ERROR "install put:\n  ${got}\nexpected:\n  ${want}")
endif()
# The installed tool runs, and its manual page is one with its exit codes.
execute_process(COMMAND ${PREFIX}/bin/kavo-flash --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^kavo-flash ")
    message(FATAL_ERROR "the installed kavo-flash does not run: ${rc} ${out}")
endif()
file(READ ${PREFIX}/share/man/man1/kavo-flash.1 man)
if(NOT man MATCHES "\\.TH KAVO-FLASH 1" OR NOT man MATCHES "\\.SH EXIT CODES")
    message(FATAL_ERROR "kavo-flash.1 is no manual page with its exit codes")
endif()
# The installed bash completion offers the options that start with what was typed.
execute_process(COMMAND bash -c
    "source \"$0\"; COMP_WORDS=(kavo-flash --sl); COMP_CWORD=1; _kavo_flash; echo \${COMPREPLY[*]}"
    ${PREFIX}/share/bash-completion/completions/kavo-flash
    RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "--slot0 --slot1 --slot2 --slot3\n")
    message(FATAL_ERROR "the kavo-flash completion offered '${out}' for --sl (${rc})")
endif()
file(REMOVE_RECURSE ${PREFIX})

# kavo-host.exe: the Windows console host program (included by this folder's CMakeLists.txt in
# the Windows build). Runs under Wine in the end-to-end tests; linked statically so it needs
# nothing beside Kavo3Home.dll.
add_executable(kavo-host kavo_host_windows.cpp host_run.cpp)
target_link_libraries(kavo-host PRIVATE kavo_host_common kavo_tools_common user32)
target_include_directories(kavo-host PRIVATE ${PROJECT_SOURCE_DIR}/kavo3home/include)
target_compile_definitions(kavo-host PRIVATE UNICODE _UNICODE)
target_link_options(kavo-host PRIVATE -municode -static)
add_dependencies(kavo-host kavo3home)
install(TARGETS kavo-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Test programs of the terminal tests, built with the terminal library and placed
# next to the test programs; included from host/CMakeLists.txt.
add_executable(teplota_screen_painter ${CMAKE_CURRENT_LIST_DIR}/screen_painter.cpp)
target_link_libraries(teplota_screen_painter PRIVATE teplota_host_terminal teplota_test_support)
teplota_warnings(teplota_screen_painter)
set_target_properties(teplota_screen_painter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)

# The terminal tests run it: build it with them and tell them where it is,
# once tests/ has defined them.
function(teplota_host_test_programs)
  if(TARGET teplota_host_terminal_tests)
    add_dependencies(teplota_host_terminal_tests teplota_screen_painter)
    target_compile_definitions(teplota_host_terminal_tests PRIVATE
      TEPLOTA_SCREEN_PAINTER="$<TARGET_FILE:teplota_screen_painter>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL teplota_host_test_programs)

# firmbook-web: the headless web server of the directory, and its tests
# against the real program (load, static files, the browser).
add_executable(firmbook-web ${CMAKE_CURRENT_LIST_DIR}/firmbook_web.cpp)
target_link_libraries(firmbook-web PRIVATE firmbook_web)

if(ZELVO_TESTS)
  zelvo_test(firmbook_web_test ${CMAKE_CURRENT_LIST_DIR}/firmbook_web_test.cpp LIBS firmbook_web zelvo_testkit)
  add_dependencies(firmbook_web_test firmbook-web)
  target_compile_definitions(firmbook_web_test PRIVATE
    FIRMBOOK_WEB_PATH="$<TARGET_FILE:firmbook-web>"
    FIRMBOOK_STATIC_DIR="${CMAKE_SOURCE_DIR}/app/web/static"
    FIRMBOOK_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()

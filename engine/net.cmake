# The socket layer and the HTTP server: sources of the zelvo library and their tests.
target_sources(zelvo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wwwapi.cpp
)

if(ZELVO_TESTS)
  zelvo_test(socket_test socket_test.cpp LIBS zelvo)
  zelvo_test(wwwapi_test wwwapi_test.cpp LIBS zelvo)
endif()

# Installs the build BUILD into PREFIX and checks that every file a user needs
# is where Debian programs keep them.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/firmbook bin/firmbook-desktop bin/firmbook-web bin/firmbook-csv bin/firmbook-seed bin/zelvo-check
          bin/zelvo-copy bin/zelvo-dump bin/zelvo-load bin/zelvo-stat
          share/firmbook/web/index.html share/firmbook/web/header.jpg
          share/applications/firmbook.desktop share/icons/hicolor/scalable/apps/firmbook.svg
          share/doc/firmbook/README.md share/doc/firmbook/firmbook-web-service.md
          share/doc/firmbook/examples/firmbook-web.service)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/share/applications/firmbook.desktop entry)
if(NOT entry MATCHES "Exec=firmbook-desktop" OR NOT entry MATCHES "Icon=firmbook")
  message(FATAL_ERROR "the desktop entry does not start firmbook-desktop with its icon")
endif()
file(REMOVE_RECURSE ${PREFIX})

# Installing like a Debian program: the programs in bin/, the web pages'
# static files and the service example in share/, a desktop entry with its
# icon, and a Debian package (cpack -G DEB) from a release build.
include(GNUInstallDirs)

install(TARGETS firmbook firmbook-web firmbook-csv firmbook-seed zelvo-check zelvo-copy zelvo-dump zelvo-load
                zelvo-stat
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/firmbook-desktop.sh
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME firmbook-desktop)
install(FILES ${CMAKE_SOURCE_DIR}/app/web/static/index.html ${CMAKE_SOURCE_DIR}/app/web/static/header.jpg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/firmbook/web)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/firmbook.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/firmbook.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/firmbook-web.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/firmbook-web-service.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME firmbook)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Company directory with its own embedded database and web application")
set(CPACK_PACKAGE_CONTACT "Firmbook developers <firmbook@example.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Qt, libcurl and C++ runtime packages, from the binaries
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(ZELVO_TESTS)
  # The layout an install gives, into a folder of the build.
  add_test(NAME InstallLayout
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                   -P ${CMAKE_SOURCE_DIR}/packaging/check_install.cmake)
endif()

# Installing like a Debian program: the programs in bin/ with their manual
# pages, the web pages' static files and the service example in share/, a
# desktop entry with its icon, the copyright and changelog Debian asks of a
# native package, and a Debian package (cpack -G DEB) of the same files.
# The developers' firmbook-seed and zelvo-torture stay in the build: seeding
# an installed directory by mistake would fill it with invented companies.
include(GNUInstallDirs)

set(FIRMBOOK_INSTALLED_PROGRAMS firmbook firmbook-web firmbook-csv firmbook-vcard zelvo-check zelvo-copy zelvo-dump zelvo-load
                                zelvo-stat)
install(TARGETS ${FIRMBOOK_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog names the version it describes: the project's.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^firmbook \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_top}\", not version ${PROJECT_VERSION}")
endif()

# Pages and the changelog as Debian installs them: gzip -9n (no name or time
# in the gzip header, so the same text gives the same bytes). A manual page
# sits beside its program's source, with @PROJECT_VERSION@ for the version.
set(FIRMBOOK_MANUALS app/desktop/firmbook.1 packaging/firmbook-desktop.1 tools/firmbook-web.1 tools/firmbook-csv.1 tools/firmbook-vcard.1
                     tools/zelvo-check.1 tools/zelvo-copy.1 tools/zelvo-dump.1 tools/zelvo-load.1 tools/zelvo-stat.1)
set(compressed_manuals "")
foreach(page ${FIRMBOOK_MANUALS} packaging/changelog)
  get_filename_component(name ${page} NAME)
  set(made ${CMAKE_BINARY_DIR}/packaging/${name})
  if(page MATCHES "\\.1$")
    configure_file(${CMAKE_SOURCE_DIR}/${page} ${made} @ONLY)
  else()
    configure_file(${CMAKE_SOURCE_DIR}/${page} ${made} COPYONLY)
  endif()
  add_custom_command(OUTPUT ${made}.gz COMMAND gzip -9nkf ${made} DEPENDS ${made} VERBATIM)
  if(page MATCHES "\\.1$")
    list(APPEND compressed_manuals ${made}.gz)
  endif()
endforeach()
add_custom_target(manuals ALL DEPENDS ${compressed_manuals} ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${compressed_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME firmbook)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "company directory with its own database and web application")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Firmbook keeps company profiles (nature, location, contact person,
telephone, fax, address, website, e-mail, join and expiry dates) in a
desktop program and publishes them as a small web application, served by
the desktop or by the headless firmbook-web. The data live in Zelvo, an
embedded main-memory object database, with its tools to check, copy, dump,
load and measure a database file.")
set(CPACK_PACKAGE_CONTACT "Firmbook developers <firmbook@example.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Qt, libcurl and C++ runtime packages, from the binaries
# A font with Chinese characters: names in Chinese show as boxes without one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-wqy-microhei)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(ZELVO_TESTS)
  # The package made from this build, unpacked, served from, installed and removed.
  zelvo_test(package_test ${CMAKE_SOURCE_DIR}/packaging/package_test.cpp LIBS zelvo_testkit)
  add_dependencies(package_test ${FIRMBOOK_INSTALLED_PROGRAMS} manuals)
  target_include_directories(package_test PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  target_compile_definitions(package_test PRIVATE CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
                             CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake"
                             FIRMBOOK_VERSION="${PROJECT_VERSION}")
endif()

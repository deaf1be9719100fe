# The desktop program `firmbook` (Qt 6 Widgets) and its windows, in the
# library firmbook_desktop that the program and the window tests share.

find_package(Qt6 REQUIRED COMPONENTS Widgets LinguistTools)

# Installation settings: plain C++, for the web pages and tools as well.
add_library(firmbook_settings STATIC settings.cpp)
target_include_directories(firmbook_settings PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# One HTML mail over SMTP (libcurl, Debian libcurl4-openssl-dev): plain C++.
find_package(CURL REQUIRED)
add_library(firmbook_mail STATIC mail.cpp mail.h)
target_include_directories(firmbook_mail PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(firmbook_mail PRIVATE CURL::libcurl)

# The web server as the desktop runs it, on a thread of its own: plain C++.
add_library(firmbook_webserver STATIC webserver.cpp webserver.h)
target_include_directories(firmbook_webserver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(firmbook_webserver PUBLIC firmbook_web)

add_library(firmbook_desktop STATIC
  aboutform.cpp aboutform.h aboutform.ui
  companyvalues.cpp
  conflictform.cpp conflictform.h
  datamenu.cpp datamenu.h
  dates.cpp
  firmbookform.cpp firmbookform.h firmbookform.ui
  lookuplist.h
  prompts.h
  qtprompts.cpp
  querytext.cpp
  searchform.cpp searchform.h searchform.ui
  showntexts.cpp showntexts.h
  translations.cpp translations.h
  trayminimizer.cpp trayminimizer.h
  uppercaseedit.cpp uppercaseedit.h
  websubmissionsform.cpp websubmissionsform.h)
set_target_properties(firmbook_desktop PROPERTIES AUTOMOC ON AUTOUIC ON)
# The program's icon: packaging/firmbook.svg drawn at the sizes a window,
# a tray and a task switcher ask for (PNG needs no image plugin).
qt_add_resources(firmbook_desktop "icons" PREFIX "/" FILES icons/firmbook-32.png icons/firmbook-64.png
                 icons/firmbook-256.png)
# The desktop's texts in other languages: Qt Linguist files kept in the tree
# (`cmake --build ... --target update_translations` brings them up to date with
# the code), compiled into the program at build time.
qt_add_translations(firmbook_desktop TS_FILES translations/firmbook_zh_TW.ts RESOURCE_PREFIX "/i18n"
                    LUPDATE_OPTIONS -locations none -no-obsolete)
target_include_directories(firmbook_desktop PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(firmbook_desktop PUBLIC firmbook_model firmbook_csv firmbook_settings firmbook_mail
                      firmbook_webserver zelvo_tools Qt6::Widgets)

add_executable(firmbook main.cpp)
target_link_libraries(firmbook PRIVATE firmbook_desktop)

# A few natures, locations and companies in firmbook.zdb of the working
# folder, for screenshots and trying the program out.
add_executable(firmbook-demo-data demodata.cpp)
target_link_libraries(firmbook-demo-data PRIVATE firmbook_model)

if(ZELVO_TESTS)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_library(firmbook_scripted_prompts STATIC scriptedprompts.cpp scriptedprompts.h)
  set_target_properties(firmbook_scripted_prompts PROPERTIES AUTOMOC ON)
  target_link_libraries(firmbook_scripted_prompts PUBLIC Qt6::Widgets)

  # The suppressions of lsan.supp, compiled into the window tests so that they
  # hold under ctest without any environment.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp FIRMBOOK_LSAN_SUPPRESSIONS)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/lsan_suppressions.h
       CONTENT "// Made by desktop.cmake from app/lsan.supp.\ninline const char* const firmbookLsanSuppressions = R\"(${FIRMBOOK_LSAN_SUPPRESSIONS})\";\n")
  target_include_directories(firmbook_scripted_prompts PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)

  set(FIRMBOOK_GUI_TEST_LIBS firmbook_desktop firmbook_scripted_prompts zelvo_testkit Qt6::Test)
  zelvo_test(firmbookform_test firmbookform_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(searchform_test searchform_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(widgets_test widgets_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(settings_test settings_test.cpp LIBS firmbook_settings zelvo_testkit)
  zelvo_test(websettings_test websettings_test.cpp LIBS firmbook_settings zelvo_testkit)
  # Export, import and backup from the System menu; the backup is checked by zelvo-check.
  zelvo_test(datamenu_test datamenu_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  target_include_directories(datamenu_test PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  add_dependencies(datamenu_test zelvo-check)
  target_compile_definitions(datamenu_test PRIVATE ZELVO_CHECK_PATH="$<TARGET_FILE:zelvo-check>")
  # Mail to a real SMTP server on 127.0.0.1 (Debian python3-aiosmtpd); the web
  # server fetched over real sockets; the About box and the tray on real widgets.
  zelvo_test(mail_test mail_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(webserver_test webserver_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(aboutform_test aboutform_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(trayminimizer_test trayminimizer_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  zelvo_test(translations_test translations_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  # Every text of the desktop has its translation in each Linguist file.
  add_test(NAME TranslationsComplete COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/translations/check_complete.sh
                                             $<TARGET_FILE:Qt6::lupdate>)
  zelvo_test(websubmissionsform_test websubmissionsform_test.cpp desktoptest.cpp LIBS ${FIRMBOOK_GUI_TEST_LIBS})
  # Their URL recorders are QObjects with slots.
  set_target_properties(webserver_test aboutform_test PROPERTIES AUTOMOC ON)
endif()

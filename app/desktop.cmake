# The desktop program `firmbook` (Qt 6 Widgets) and its windows, in the
# library firmbook_desktop that the program and the window tests share.

find_package(Qt6 REQUIRED COMPONENTS Widgets)

# Installation settings: plain C++, for the web pages and tools as well.
add_library(firmbook_settings STATIC settings.cpp)
target_include_directories(firmbook_settings PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_library(firmbook_desktop STATIC
  companyvalues.cpp
  dates.cpp
  firmbookform.cpp firmbookform.h firmbookform.ui
  lookuplist.h
  prompts.h
  qtprompts.cpp
  querytext.cpp
  searchform.cpp searchform.h searchform.ui
  uppercaseedit.cpp uppercaseedit.h)
set_target_properties(firmbook_desktop PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(firmbook_desktop PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(firmbook_desktop PUBLIC firmbook_model firmbook_settings Qt6::Widgets)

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
endif()

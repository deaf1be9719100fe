# The stored index structures: hash tables and T-trees, and their tests.
target_sources(zelvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/hashtab.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ttree.cpp
)

if(ZELVO_TESTS)
  zelvo_test(hashtab_test ${CMAKE_CURRENT_SOURCE_DIR}/hashtab_test.cpp LIBS zelvo_testkit)
  zelvo_test(ttree_test ${CMAKE_CURRENT_SOURCE_DIR}/ttree_test.cpp LIBS zelvo_testkit)
endif()

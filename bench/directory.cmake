# directory: the company directory's workload on Zelvo, SQLite and LMDB.
# Built only with ZELVO_BENCH (this folder is added only then).
find_package(SQLite3 REQUIRED)
find_path(LMDB_INCLUDE_DIR lmdb.h REQUIRED)
find_library(LMDB_LIBRARY lmdb REQUIRED)
add_executable(directory ${CMAKE_CURRENT_LIST_DIR}/directory.cpp)
target_include_directories(directory PRIVATE ${LMDB_INCLUDE_DIR})
target_link_libraries(directory PRIVATE firmbook_model firmbook_directorydata SQLite::SQLite3 ${LMDB_LIBRARY})

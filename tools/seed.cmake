# firmbook-seed: fills firmbook.zdb with generated companies.
add_executable(firmbook-seed ${CMAKE_CURRENT_LIST_DIR}/firmbook_seed.cpp)
target_link_libraries(firmbook-seed PRIVATE firmbook_model firmbook_directorydata)

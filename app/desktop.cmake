add_executable(firmbook main.cpp)
target_link_libraries(firmbook PRIVATE firmbook_model)

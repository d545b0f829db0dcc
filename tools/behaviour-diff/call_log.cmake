# The behaviour diff's own program, added to a native tree of whichever commit it compares.
add_executable(behaviour_diff_call_log "${CMAKE_CURRENT_LIST_DIR}/call_log.cpp")
target_link_libraries(behaviour_diff_call_log PRIVATE scanfw_testbed)

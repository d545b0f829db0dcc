# Given to a native configure as CMAKE_PROJECT_INCLUDE: once the top-level CMakeLists.txt has
# defined every target, adds the behaviour diff's program to the tree, whatever the commit. The
# path is written into the deferred call now: a deferred call reads its variables when it runs.
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include
               [[${CMAKE_CURRENT_LIST_DIR}/call_log.cmake]])")

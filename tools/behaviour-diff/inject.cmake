# Given to a native configure as CMAKE_PROJECT_INCLUDE: once the top-level CMakeLists.txt has
# defined every target, adds the behaviour diff's program to the tree, whatever the commit.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL add_subdirectory
               "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_BINARY_DIR}/behaviour-diff")

# The shipped program: a PE32 console exe that needs only the DLLs of a bare Windows.

set(_scanfw_rc "${CMAKE_BINARY_DIR}/scanfw.rc")
set(SCANFW_MANIFEST_FILE "${CMAKE_SOURCE_DIR}/resources/scanfw.manifest")
configure_file("${CMAKE_SOURCE_DIR}/resources/scanfw.rc.in" "${_scanfw_rc}" @ONLY)
set_source_files_properties("${_scanfw_rc}" PROPERTIES
  OBJECT_DEPENDS "${SCANFW_IMAGE_FILE};${SCANFW_MANIFEST_FILE}")

add_executable(scanfw src/run/main.cpp "${_scanfw_rc}")
target_compile_options(scanfw PRIVATE ${SCANFW_WARNINGS} ${SCANFW_PRODUCT_FLAGS})
target_link_libraries(scanfw PRIVATE scanfw_product advapi32)
set_target_properties(scanfw PROPERTIES OUTPUT_NAME scanfw SUFFIX .exe)

if(NOT MSVC)
  # msvcrt's own printf: no second formatted-print implementation linked into the exe.
  target_compile_definitions(scanfw_product PUBLIC __USE_MINGW_ANSI_STDIO=0)
  target_link_options(scanfw PRIVATE -static -static-libgcc -static-libstdc++
                      $<$<CONFIG:Release,MinSizeRel>:-s>)
  target_compile_options(scanfw_product PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
  target_compile_options(scanfw PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
endif()

if(SCANFW_TESTS)
  enable_testing()
  add_subdirectory(tests/wine)
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/windows/CMakeLists.txt")
    add_subdirectory(tests/windows)
  endif()
endif()

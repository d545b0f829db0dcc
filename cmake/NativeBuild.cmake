# This machine: the product against the simulated Windows machine, the tests and the demo.

# The image goes into the binary itself, as the Windows build puts it into the exe, so the
# simulated resource calls hand out the embedded bytes and never a copy.
set(_scanfw_image_c "${CMAKE_BINARY_DIR}/embedded_image.c")
file(WRITE "${_scanfw_image_c}.in" "/* generated: embeds the firmware image */
__asm__(\".section .rodata\\n\"
        \".global scanfw_image_begin\\n\"
        \".global scanfw_image_end\\n\"
        \".balign 16\\n\"
        \"scanfw_image_begin:\\n\"
        \".incbin \\\"@SCANFW_IMAGE_FILE@\\\"\\n\"
        \"scanfw_image_end:\\n\"
        \".previous\\n\");
")
configure_file("${_scanfw_image_c}.in" "${_scanfw_image_c}" @ONLY)
set_source_files_properties("${_scanfw_image_c}" PROPERTIES OBJECT_DEPENDS "${SCANFW_IMAGE_FILE}")

file(GLOB _scanfw_sim_sources CONFIGURE_DEPENDS src/platform/simulated/*.cpp)
add_library(scanfw_sim STATIC ${_scanfw_sim_sources} "${_scanfw_image_c}")
target_include_directories(scanfw_sim PUBLIC src)
target_compile_definitions(scanfw_sim PUBLIC
  SCANFW_TARGET_VENDOR_ID=0x${SCANFW_TARGET_VENDOR_ID}
  SCANFW_TARGET_PRODUCT_ID=0x${SCANFW_TARGET_PRODUCT_ID})
target_compile_options(scanfw_sim PRIVATE ${SCANFW_WARNINGS})
find_package(Threads REQUIRED)
target_link_libraries(scanfw_sim PUBLIC Threads::Threads)
target_link_libraries(scanfw_product PUBLIC scanfw_sim)

# Scenario files and the whole-program runner, for the tests, the demo and the bench.
add_subdirectory(tests/testbed)

# The program itself, against an empty simulated machine: it finds no scanner. Its own name,
# so that `scanfw` is always the real program of a platform (the exe, the Linux build).
add_executable(scanfw-sim src/run/main.cpp)
target_compile_options(scanfw-sim PRIVATE ${SCANFW_WARNINGS})
target_link_libraries(scanfw-sim PRIVATE scanfw_product)

if(EXISTS "${CMAKE_SOURCE_DIR}/tools/demo/CMakeLists.txt")
  add_subdirectory(tools/demo)
endif()

if(SCANFW_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

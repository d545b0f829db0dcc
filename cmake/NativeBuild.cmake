# This machine: the product against the simulated Windows machine, the tests and the demo.

include(cmake/WindowsSeam.cmake)

# The image goes into the binary itself, as the Windows build puts it into the exe, so the
# simulated resource calls hand out the embedded bytes and never a copy.
include(cmake/EmbeddedImage.cmake)
scanfw_embedded_image_source(_scanfw_image_c)

# The scanner behind the simulated device is the test equipment's one scanner model.
add_subdirectory(tests/scanner)

file(GLOB _scanfw_sim_sources CONFIGURE_DEPENDS src/platform/simulated/*.cpp)
add_library(scanfw_sim STATIC ${_scanfw_sim_sources} "${_scanfw_image_c}")
target_link_libraries(scanfw_sim PUBLIC scanfw_headers)
target_compile_options(scanfw_sim PRIVATE ${SCANFW_WARNINGS})
find_package(Threads REQUIRED)
target_link_libraries(scanfw_sim PUBLIC Threads::Threads scanfw_target_ids scanfw_scanner_model)
target_link_libraries(scanfw_product PUBLIC scanfw_sim)

# Scenario files and the whole-program runner, for the tests, the demo and the bench; the
# simulated world's side of a scenario file (ApplyScenario), which the test bed carries.
add_subdirectory(tests/testbed)
add_subdirectory(tests/worlds/sim)

# The program itself, against an empty simulated machine: it finds no scanner. Its own name,
# so that `scanfw` is always the real program of a platform (the exe, the Linux build).
add_executable(scanfw-sim src/run/main.cpp)
target_compile_options(scanfw-sim PRIVATE ${SCANFW_WARNINGS})
target_link_libraries(scanfw-sim PRIVATE scanfw_product)

add_subdirectory(tools/demo)
add_subdirectory(tools/capture)

if(SCANFW_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

if(SCANFW_BENCH)
  add_subdirectory(bench/native "${CMAKE_BINARY_DIR}/bench")
endif()

if(SCANFW_FUZZ)
  add_subdirectory(tests/fuzz)
endif()

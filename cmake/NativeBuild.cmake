# This machine: the product against the simulated Windows machine, the tests and the demo.

include(cmake/WindowsSeam.cmake)

# The scanner behind the simulated device is the test equipment's one scanner model.
add_subdirectory(tests/scanner)

# The simulated Windows machine (scanfw_sim), which every program of this tree links after the
# product; scenario files and the whole-program runner, for the tests, the demo and the bench;
# the simulated world's side of a scenario file (ApplyScenario), which the test bed carries.
add_subdirectory(tests/worlds/sim/machine)
add_subdirectory(tests/testbed)
add_subdirectory(tests/worlds/sim)

# The program itself, against an empty simulated machine: it finds no scanner. Its own name,
# so that `scanfw` is always the real program of a platform (the exe, the Linux build).
add_executable(scanfw-sim src/core/run/main.cpp)
target_compile_options(scanfw-sim PRIVATE ${SCANFW_WARNINGS})
target_link_libraries(scanfw-sim PRIVATE scanfw_product scanfw_sim)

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

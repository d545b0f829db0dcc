# Linux: the product on the Linux machine (libusb and POSIX behind the same Windows calls), the
# program build/linux/scanfw, and the Linux machine's unit tests.

include(cmake/LinuxHardening.cmake)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(Threads REQUIRED)

include(cmake/EmbeddedImage.cmake)
scanfw_embedded_image_source(_scanfw_image_c)

# The machine's decisions, pure, so the unit tests take them without a device.
add_library(scanfw_linux_mappings STATIC src/platform/linux/mappings.cpp)
target_include_directories(scanfw_linux_mappings PUBLIC src)
target_compile_options(scanfw_linux_mappings PRIVATE ${SCANFW_WARNINGS} ${SCANFW_PRODUCT_FLAGS})
target_link_libraries(scanfw_linux_mappings PUBLIC PkgConfig::LIBUSB)

add_library(scanfw_linux STATIC
  src/platform/linux/machine.cpp
  src/platform/linux/process.cpp
  "${_scanfw_image_c}")
target_include_directories(scanfw_linux PUBLIC src)
target_compile_options(scanfw_linux PRIVATE ${SCANFW_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:${SCANFW_PRODUCT_FLAGS}>)
# The machine reads the catalogue's Chinese texts to know whether the terminal can show them.
target_link_libraries(scanfw_linux PUBLIC scanfw_linux_mappings Threads::Threads scanfw_product
  scanfw_target_ids)
target_link_libraries(scanfw_product PUBLIC scanfw_linux)

add_executable(scanfw src/run/main.cpp)
target_compile_options(scanfw PRIVATE ${SCANFW_WARNINGS})
target_link_libraries(scanfw PRIVATE scanfw_product)

if(SCANFW_TESTS)
  enable_testing()
  add_subdirectory(tests/linux_machine)
  # The emulated scanner's world, where its branch has put it.
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/linux/CMakeLists.txt")
    add_subdirectory(tests/linux)
  endif()
endif()

# Install, udev rule and .deb.
include(cmake/LinuxPackage.cmake)

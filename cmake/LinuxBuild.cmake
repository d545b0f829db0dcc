# Linux: the seam's functions written on libusb and POSIX (src/platform/linux), the program
# build/linux/scanfw, its unit tests, the umockdev world, the install rules and the .deb.
#
# Nothing of the Windows API is on this build's include path: the core is compiled against its
# own headers and the Linux seam's (src/platform/linux/seam), never against src as a whole.

include(cmake/LinuxHardening.cmake)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(Threads REQUIRED)

# The core's own headers, each linked into a folder of the build tree under its include name: the
# core sees them and the seam's, and no other file of src.
set(SCANFW_CORE_HEADERS
  run/entry.h
  run/options.h
  run/update_sequence.h
  device/commands.h
  messages/catalogue.h
)
set(_scanfw_core_headers "${CMAKE_BINARY_DIR}/core-headers")
foreach(_header ${SCANFW_CORE_HEADERS})
  get_filename_component(_folder "${_scanfw_core_headers}/${_header}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${_header}" "${_scanfw_core_headers}/${_header}"
       SYMBOLIC)
endforeach()
set(_scanfw_linux "${CMAKE_SOURCE_DIR}/src/platform/linux")
target_include_directories(scanfw_headers INTERFACE "${_scanfw_core_headers}"
  "${_scanfw_linux}/seam" "${_scanfw_linux}")

# Grouped by what each part needs. The decisions and the standard-error texts are pure, so the
# unit tests take them without a device or a terminal.
add_library(scanfw_linux_rules STATIC
  src/platform/linux/usb/usb_rules.cpp
  src/platform/linux/posix/console_rules.cpp
  src/platform/linux/posix/process_rules.cpp
  src/platform/linux/stderr_lines.cpp)
target_link_libraries(scanfw_linux_rules PUBLIC scanfw_headers PkgConfig::LIBUSB)

# glibc and ELF alone: standard output through fopencookie, the image between two symbols of the
# read-only data that cmake/EmbeddedImage.cmake writes.
include(cmake/EmbeddedImage.cmake)
scanfw_embedded_image_source(_scanfw_image_c)
add_library(scanfw_linux_gnu STATIC
  src/platform/linux/gnu/stdout_stream.cpp
  src/platform/linux/gnu/embedded_image.cpp
  "${_scanfw_image_c}")
target_link_libraries(scanfw_linux_gnu PUBLIC scanfw_headers scanfw_catalogue)

# POSIX: the console, the language from the locale, standard error, the clock and the pause.
add_library(scanfw_linux_posix STATIC
  src/platform/linux/posix/console.cpp
  src/platform/linux/posix/clock.cpp)
target_link_libraries(scanfw_linux_posix PUBLIC scanfw_linux_rules scanfw_linux_gnu
  scanfw_catalogue)

# libusb: discovery, the transfers, the claim and its give-back at every end of the run.
add_library(scanfw_linux_usb STATIC
  src/platform/linux/usb/scanner.cpp
  src/platform/linux/usb/run_end.cpp)
target_link_libraries(scanfw_linux_usb PUBLIC scanfw_linux_rules scanfw_linux_posix
  scanfw_catalogue scanfw_target_ids PkgConfig::LIBUSB Threads::Threads)

foreach(_part rules gnu posix usb)
  target_compile_options(scanfw_linux_${_part} PRIVATE ${SCANFW_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:${SCANFW_PRODUCT_FLAGS}>)
endforeach()
target_link_libraries(scanfw_product PUBLIC scanfw_linux_usb scanfw_linux_posix scanfw_linux_gnu)

add_executable(scanfw src/run/main.cpp)
target_compile_options(scanfw PRIVATE ${SCANFW_WARNINGS})
target_link_libraries(scanfw PRIVATE scanfw_product)

if(SCANFW_TESTS)
  enable_testing()
  add_subdirectory(tests/linux_machine)
  add_subdirectory(tests/linux_seam)
  # The scenario reader's dump tool, through which the umockdev world reads scenario files.
  add_subdirectory(tests/testbed/reader)
  # The umockdev world, over the one scanner model.
  add_subdirectory(tests/scanner)
  # The capture converter, through which the umockdev suite walks its cases back (tests/captures).
  add_subdirectory(tools/capture)
  add_subdirectory(tests/worlds/linux)
  # The kernel world: the same program through a real kernel in a guest, the scanner a gadget.
  add_subdirectory(tests/worlds/kernel)
  # The main job's and the test command's configure of their trees, which needs both presets'
  # tool chains: this tree runs it, as it runs the package's checks.
  add_subdirectory(tests/scripts)
endif()

# Install, udev rule and .deb.
include(cmake/LinuxPackage.cmake)

# The bench runs the program itself, under the test world's emulator, beside the bare libusb
# program bench/linux/bare_update.c, which tests/worlds/linux builds with the emulator (its self-test
# uses it too): no programs of its own here.

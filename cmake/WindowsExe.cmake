# The shipped program: a PE32 console exe that needs only the DLLs of a bare Windows.

include(cmake/WindowsSeam.cmake)

set(_scanfw_rc "${CMAKE_BINARY_DIR}/scanfw.rc")
set(SCANFW_MANIFEST_FILE "${CMAKE_SOURCE_DIR}/resources/scanfw.manifest")
configure_file("${CMAKE_SOURCE_DIR}/resources/scanfw.rc.in" "${_scanfw_rc}" @ONLY)
set_source_files_properties("${_scanfw_rc}" PROPERTIES
  OBJECT_DEPENDS "${SCANFW_IMAGE_FILE};${SCANFW_MANIFEST_FILE}")

# The version resource tells support which model and which image an exe carries; it is written
# when the exe is built, from the image as it is then.
set(_scanfw_version_rc "${CMAKE_BINARY_DIR}/scanfw_version.rc")
add_custom_command(OUTPUT "${_scanfw_version_rc}"
  COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${_scanfw_version_rc}" "-DIMAGE=${SCANFW_IMAGE_FILE}"
          "-DVERSION=${PROJECT_VERSION}" "-DMODEL=${SCANFW_TARGET_MODEL}"
          "-DTEST_IMAGE=${SCANFW_TEST_IMAGE}" -P "${CMAKE_SOURCE_DIR}/cmake/VersionResource.cmake"
  DEPENDS "${SCANFW_IMAGE_FILE}" "${CMAKE_SOURCE_DIR}/cmake/VersionResource.cmake"
  COMMENT "Version resource for USB ${SCANFW_TARGET_MODEL} from ${SCANFW_IMAGE_FILE}"
  VERBATIM)

add_executable(scanfw src/core/run/main.cpp "${_scanfw_rc}" "${_scanfw_version_rc}")
target_compile_options(scanfw PRIVATE ${SCANFW_WARNINGS} ${SCANFW_PRODUCT_FLAGS})
target_link_libraries(scanfw PRIVATE scanfw_product advapi32)
set_target_properties(scanfw PROPERTIES OUTPUT_NAME scanfw SUFFIX .exe)

if(NOT MSVC)
  # msvcrt's own printf: no second formatted-print implementation linked into the exe.
  target_compile_definitions(scanfw_headers INTERFACE __USE_MINGW_ANSI_STDIO=0)
  # No time stamp in the header, so the same inputs give the same bytes; ASLR, DEP and
  # terminal-server awareness said explicitly rather than left to the linker's defaults.
  target_link_options(scanfw PRIVATE -static -static-libgcc -static-libstdc++
                      $<$<CONFIG:Release,MinSizeRel>:-s> -Wl,--no-insert-timestamp
                      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware)
  target_compile_options(scanfw_product PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
  target_compile_options(scanfw_catalogue PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
  target_compile_options(scanfw PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
endif()

if(MSVC)
  target_link_options(scanfw PRIVATE /DYNAMICBASE /NXCOMPAT /TSAWARE /Brepro)
endif()

include(cmake/Release.cmake)

if(SCANFW_TESTS)
  enable_testing()
  # The scenario reader's dump tool, for this machine: the Wine side reads scenario files through
  # it. A project of its own, built with the host's compiler, as the 64-bit driver is built with
  # its own toolchain.
  include(ExternalProject)
  get_filename_component(_scanfw_dump_dir "${SCANFW_SCENARIO_DUMP}" DIRECTORY)
  ExternalProject_Add(scanfw-scenario-dump
    SOURCE_DIR "${CMAKE_SOURCE_DIR}/tests/testbed/reader"
    BINARY_DIR "${CMAKE_BINARY_DIR}/host-build/scenario_reader"
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release "-DSCANFW_SCENARIO_DUMP_DIR=${_scanfw_dump_dir}"
               "-DSCANFW_WERROR=${SCANFW_WERROR}"
    INSTALL_COMMAND ""
    # Its own build decides what is out of date; this only hands it the turn.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${SCANFW_SCENARIO_DUMP}")
  # The capture converter for this machine, through which the Wine suite walks its cases back
  # (tests/captures): the checkout as a native tree of its own, of which only the converter is
  # built.
  ExternalProject_Add(scanfw-capture-host
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${CMAKE_BINARY_DIR}/host-build/capture"
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DSCANFW_TESTS=OFF "-DSCANFW_WERROR=${SCANFW_WERROR}"
               "-DPython3_EXECUTABLE=${Python3_EXECUTABLE}"
    BUILD_COMMAND "${CMAKE_COMMAND}" --build . --target scanfw-capture
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${SCANFW_CAPTURE}")
  # The Wine world (the exe's runs under Wine, with its equipment), and the exe as a release.
  add_subdirectory(tests/worlds/wine)
  add_subdirectory(tests/release)
  # Nothing of the Linux folder in the exe's objects or symbols.
  add_subdirectory(tests/windows_seam)
endif()

if(SCANFW_BENCH)
  add_subdirectory(bench/wine "${CMAKE_BINARY_DIR}/bench")
endif()

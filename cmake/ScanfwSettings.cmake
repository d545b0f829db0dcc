# Validates the target ids and settles the firmware image the build embeds.
#
# Sets for the rest of the build:
#   SCANFW_TARGET_VENDOR_ID, SCANFW_TARGET_PRODUCT_ID   the ids as given, without 0x
#   SCANFW_TARGET_VENDOR_HEX, SCANFW_TARGET_PRODUCT_HEX  the same as 4 upper-case digits
#   SCANFW_TARGET_MODEL                                  VVVV:PPPP, as the model is named
#   SCANFW_IMAGE_FILE                                    the image file embedded
#   SCANFW_TEST_IMAGE                                    TRUE when that is the test pattern

# Placeholders: an exe built with them finds no real scanner. A real build names the model.
set(_scanfw_placeholder_vendor "FFFE")
set(_scanfw_placeholder_product "0119")
set(_scanfw_named_model FALSE)
foreach(_kind VENDOR PRODUCT)
  string(TOLOWER "${_kind}" _lower)
  if(SCANFW_TARGET_${_kind}_ID STREQUAL "")
    set(SCANFW_TARGET_${_kind}_ID "${_scanfw_placeholder_${_lower}}")
    message(STATUS "scanfw: SCANFW_TARGET_${_kind}_ID not given: using the placeholder "
                   "${SCANFW_TARGET_${_kind}_ID}, which is no real scanner's ${_lower} id")
  else()
    set(_scanfw_named_model TRUE)
  endif()
  string(REGEX REPLACE "^0[xX]" "" SCANFW_TARGET_${_kind}_ID "${SCANFW_TARGET_${_kind}_ID}")
  if(NOT SCANFW_TARGET_${_kind}_ID MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
    message(FATAL_ERROR "SCANFW_TARGET_${_kind}_ID must be 1 to 4 hexadecimal digits, "
                        "got '${SCANFW_TARGET_${_kind}_ID}'")
  endif()
  string(TOUPPER "000${SCANFW_TARGET_${_kind}_ID}" _hex)
  string(LENGTH "${_hex}" _length)
  math(EXPR _from "${_length} - 4")
  string(SUBSTRING "${_hex}" ${_from} 4 SCANFW_TARGET_${_kind}_HEX)
endforeach()
set(SCANFW_TARGET_MODEL "${SCANFW_TARGET_VENDOR_HEX}:${SCANFW_TARGET_PRODUCT_HEX}")

find_package(Python3 COMPONENTS Interpreter REQUIRED)
if(SCANFW_FIRMWARE_IMAGE STREQUAL "")
  # A build for a named model is a release for real scanners: the test pattern there must be
  # asked for, never the result of a forgotten setting.
  if(_scanfw_named_model AND NOT SCANFW_ALLOW_TEST_IMAGE)
    # The ids given once stay in the cache, so a later configure of this tree that names no
    # model stops here too: the way back to the placeholders is said, as a line to copy (an
    # indented line is the one thing CMake does not wrap).
    message(FATAL_ERROR
      "scanfw: this build names a scanner model (USB ${SCANFW_TARGET_MODEL}) but no firmware image: "
      "it would embed the TEST IMAGE, a pattern that is not firmware, and burn it into that "
      "model's scanners. Give the model's image with -DSCANFW_FIRMWARE_IMAGE=/path/to/image, "
      "or, for a test build only, -DSCANFW_ALLOW_TEST_IMAGE=ON to embed the test pattern on "
      "purpose.\n"
      "The ids are in this tree's CMake cache (${CMAKE_BINARY_DIR}/CMakeCache.txt), so every "
      "later configure of this tree names the model, also one that does not give them. To make "
      "this tree a test-pattern build with the placeholder ids again, clear them:\n"
      "  cmake -U SCANFW_TARGET_VENDOR_ID -U SCANFW_TARGET_PRODUCT_ID \"${CMAKE_BINARY_DIR}\"\n"
      "and build the model in a tree of its own, named for it (-B "
      "build/release-${SCANFW_TARGET_VENDOR_HEX}_${SCANFW_TARGET_PRODUCT_HEX} for the exe, "
      "-B build/linux-release-${SCANFW_TARGET_VENDOR_HEX}_${SCANFW_TARGET_PRODUCT_HEX} for the "
      "Linux program).")
  endif()
  set(SCANFW_TEST_IMAGE TRUE)
  set(SCANFW_IMAGE_FILE "${CMAKE_BINARY_DIR}/test-image.bin")
  if(NOT EXISTS "${SCANFW_IMAGE_FILE}")
    execute_process(
      COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/make_test_image.py"
              "${SCANFW_IMAGE_FILE}" 8388608
      RESULT_VARIABLE _scanfw_rc)
    if(NOT _scanfw_rc EQUAL 0)
      message(FATAL_ERROR "could not make the test image")
    endif()
  endif()
  message(STATUS "scanfw: no SCANFW_FIRMWARE_IMAGE given: embedding a TEST IMAGE, a "
                 "deterministic 8388608-byte pattern (${SCANFW_IMAGE_FILE}), not scanner "
                 "firmware; give -DSCANFW_FIRMWARE_IMAGE=path to embed a real image")
else()
  set(SCANFW_TEST_IMAGE FALSE)
  get_filename_component(SCANFW_IMAGE_FILE "${SCANFW_FIRMWARE_IMAGE}" ABSOLUTE)
  if(NOT EXISTS "${SCANFW_IMAGE_FILE}" OR IS_DIRECTORY "${SCANFW_IMAGE_FILE}")
    message(FATAL_ERROR "SCANFW_FIRMWARE_IMAGE: no such file: ${SCANFW_IMAGE_FILE}")
  endif()
  file(SIZE "${SCANFW_IMAGE_FILE}" _scanfw_size)
  if(_scanfw_size EQUAL 0)
    message(FATAL_ERROR "SCANFW_FIRMWARE_IMAGE is empty: ${SCANFW_IMAGE_FILE}")
  endif()
  message(STATUS "scanfw: embedding ${SCANFW_IMAGE_FILE} (${_scanfw_size} bytes)")
endif()

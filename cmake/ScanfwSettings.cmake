# Validates the target ids and settles the firmware image the build embeds.

# Placeholders: an exe built with them finds no real scanner. A real build names the model.
set(_scanfw_placeholder_vendor "FFFE")
set(_scanfw_placeholder_product "0119")
foreach(_kind VENDOR PRODUCT)
  string(TOLOWER "${_kind}" _lower)
  if(SCANFW_TARGET_${_kind}_ID STREQUAL "")
    set(SCANFW_TARGET_${_kind}_ID "${_scanfw_placeholder_${_lower}}")
    message(STATUS "scanfw: SCANFW_TARGET_${_kind}_ID not given: using the placeholder "
                   "${SCANFW_TARGET_${_kind}_ID}, which is no real scanner's ${_lower} id")
  endif()
  string(REGEX REPLACE "^0[xX]" "" SCANFW_TARGET_${_kind}_ID "${SCANFW_TARGET_${_kind}_ID}")
  if(NOT SCANFW_TARGET_${_kind}_ID MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
    message(FATAL_ERROR "SCANFW_TARGET_${_kind}_ID must be 1 to 4 hexadecimal digits, "
                        "got '${SCANFW_TARGET_${_kind}_ID}'")
  endif()
endforeach()

find_package(Python3 COMPONENTS Interpreter REQUIRED)
if(SCANFW_FIRMWARE_IMAGE STREQUAL "")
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

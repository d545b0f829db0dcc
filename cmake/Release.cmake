# What the exe becomes for the scanner's owners: optionally signed (Authenticode), and bundled
# with its guide and checksums by the `release` target.

set(SCANFW_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file of the code-signing key and certificate (empty: no signing)")
set(SCANFW_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature (optional)")
set(SCANFW_SIGN_CA_FILE "" CACHE FILEPATH "CA certificates the signed exe is verified against (empty: the system's bundle)")

# The password lives in the environment of the build only: a CMake setting would sit in the
# cache, readable by anyone who can read the build tree, so one given by mistake is dropped.
if(DEFINED SCANFW_SIGN_PASSWORD OR DEFINED CACHE{SCANFW_SIGN_PASSWORD})
  unset(SCANFW_SIGN_PASSWORD CACHE)
  unset(SCANFW_SIGN_PASSWORD)
  message(FATAL_ERROR "scanfw: SCANFW_SIGN_PASSWORD is not a CMake setting (the cache would keep "
                      "it): set it in the environment of the build instead; it is dropped from "
                      "the cache.")
endif()

set(SCANFW_RELEASE_EXE "$<TARGET_FILE:scanfw>")
set(_scanfw_release_exe_depends scanfw)
if(NOT SCANFW_SIGN_PKCS12 STREQUAL "")
  find_program(SCANFW_OSSLSIGNCODE osslsigncode)
  if(NOT SCANFW_OSSLSIGNCODE)
    message(FATAL_ERROR "scanfw: signing needs osslsigncode (scripts/install-deps.sh installs it)")
  endif()
  get_filename_component(_scanfw_p12 "${SCANFW_SIGN_PKCS12}" ABSOLUTE)
  if(NOT EXISTS "${_scanfw_p12}" OR IS_DIRECTORY "${_scanfw_p12}")
    message(FATAL_ERROR "SCANFW_SIGN_PKCS12: no such file: ${_scanfw_p12}")
  endif()
  set(_scanfw_sign_args --osslsigncode "${SCANFW_OSSLSIGNCODE}" --pkcs12 "${_scanfw_p12}")
  if(NOT SCANFW_SIGN_TIMESTAMP_URL STREQUAL "")
    list(APPEND _scanfw_sign_args --timestamp-url "${SCANFW_SIGN_TIMESTAMP_URL}")
  endif()
  if(NOT SCANFW_SIGN_CA_FILE STREQUAL "")
    get_filename_component(_scanfw_ca "${SCANFW_SIGN_CA_FILE}" ABSOLUTE)
    if(NOT EXISTS "${_scanfw_ca}")
      message(FATAL_ERROR "SCANFW_SIGN_CA_FILE: no such file: ${_scanfw_ca}")
    endif()
    list(APPEND _scanfw_sign_args --ca-file "${_scanfw_ca}")
  endif()
  # The unsigned exe stays as built (reproducible, and what the tests run); the signed one is
  # made from it.
  set(_scanfw_signed "${CMAKE_BINARY_DIR}/signed/scanfw.exe")
  add_custom_command(OUTPUT "${_scanfw_signed}"
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/sign_exe.py" ${_scanfw_sign_args}
            --in "$<TARGET_FILE:scanfw>" --out "${_scanfw_signed}"
    DEPENDS scanfw "${_scanfw_p12}" "${CMAKE_SOURCE_DIR}/tools/sign_exe.py"
    COMMENT "Signing scanfw.exe (Authenticode, SHA-256)"
    VERBATIM)
  add_custom_target(scanfw_signed ALL DEPENDS "${_scanfw_signed}")
  set(SCANFW_RELEASE_EXE "${_scanfw_signed}")
  set(_scanfw_release_exe_depends "${_scanfw_signed}")
  message(STATUS "scanfw: signing with ${_scanfw_p12}; the password is read from "
                 "SCANFW_SIGN_PASSWORD in the environment of the build")
endif()

# The bundle: scanfw-VERSION-VVVV_PPPP.zip, with -TEST when it carries the test pattern.
set(_scanfw_release_name
    "scanfw-${PROJECT_VERSION}-${SCANFW_TARGET_VENDOR_HEX}_${SCANFW_TARGET_PRODUCT_HEX}")
set(_scanfw_release_flags)
if(SCANFW_TEST_IMAGE)
  string(APPEND _scanfw_release_name "-TEST")
  list(APPEND _scanfw_release_flags --test-image)
endif()
set(SCANFW_RELEASE_ZIP "${CMAKE_BINARY_DIR}/${_scanfw_release_name}.zip")
if(SCANFW_TEST_IMAGE AND NOT SCANFW_ALLOW_TEST_IMAGE)
  # Owners would burn the test pattern into their scanners: refused unless asked for.
  add_custom_target(release
    COMMAND "${CMAKE_COMMAND}" -E echo
            "scanfw: no release bundle from this build: it embeds the TEST IMAGE, not firmware. Configure with -DSCANFW_FIRMWARE_IMAGE=/path/to/image, or with -DSCANFW_ALLOW_TEST_IMAGE=ON for a bundle marked TEST."
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
else()
  file(GLOB _scanfw_guides CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/guide/*.txt")
  add_custom_command(OUTPUT "${SCANFW_RELEASE_ZIP}"
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/make_release.py"
            --exe "${SCANFW_RELEASE_EXE}" --image "${SCANFW_IMAGE_FILE}"
            --guides "${CMAKE_SOURCE_DIR}/resources/guide" --version "${PROJECT_VERSION}"
            --model "${SCANFW_TARGET_MODEL}" ${_scanfw_release_flags} --out "${SCANFW_RELEASE_ZIP}"
    DEPENDS ${_scanfw_release_exe_depends} "${SCANFW_IMAGE_FILE}" ${_scanfw_guides}
            "${CMAKE_SOURCE_DIR}/tools/make_release.py"
    COMMENT "Release bundle ${_scanfw_release_name}.zip"
    VERBATIM)
  add_custom_target(release DEPENDS "${SCANFW_RELEASE_ZIP}")
endif()

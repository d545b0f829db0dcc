# What a Linux user gets: the program in bin, a udev rule that gives the scanner to the user of
# the active local session, and a .deb made by CPack from that same install.
include(GNUInstallDirs)

# udev reads rules only from /etc, /run, /usr/local/lib and /usr/lib: under another prefix, give
# -DSCANFW_UDEV_RULES_DIR=/etc/udev/rules.d (or copy the rule there).
set(SCANFW_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative: under the install prefix)")
set(SCANFW_PACKAGE_MAINTAINER "scanfw developers <scanfw@localhost>" CACHE STRING
    "The Maintainer field of the .deb")

# udev compares idVendor and idProduct as strings, in the form sysfs writes them: four
# lower-case hexadecimal digits, zero-padded, whatever form the build was given them in.
string(TOLOWER "${SCANFW_TARGET_VENDOR_HEX}" SCANFW_SYSFS_VENDOR_ID)
string(TOLOWER "${SCANFW_TARGET_PRODUCT_HEX}" SCANFW_SYSFS_PRODUCT_ID)
set(SCANFW_UDEV_RULE "${CMAKE_BINARY_DIR}/70-scanfw.rules")
configure_file("${CMAKE_SOURCE_DIR}/resources/linux/70-scanfw.rules.in" "${SCANFW_UDEV_RULE}" @ONLY)

install(TARGETS scanfw RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The manual pages, in English and in Traditional Chinese, compressed when the tree is built:
# gzip -9n, so that the header holds neither the name nor the time and a page gives the same
# bytes in every build.
find_program(SCANFW_GZIP gzip REQUIRED)
set(_scanfw_man_pages)
foreach(_scanfw_man_lang "" "zh_TW/")
  set(_scanfw_man_source "${CMAKE_SOURCE_DIR}/resources/man/${_scanfw_man_lang}scanfw.1")
  set(_scanfw_man_dir "${CMAKE_BINARY_DIR}/man/${_scanfw_man_lang}man1")
  add_custom_command(OUTPUT "${_scanfw_man_dir}/scanfw.1.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_scanfw_man_dir}"
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2.partial\" && mv \"$2.partial\" \"$2\""
            "${SCANFW_GZIP}" "${_scanfw_man_source}" "${_scanfw_man_dir}/scanfw.1.gz"
    DEPENDS "${_scanfw_man_source}" VERBATIM)
  list(APPEND _scanfw_man_pages "${_scanfw_man_dir}/scanfw.1.gz")
  install(FILES "${_scanfw_man_dir}/scanfw.1.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/${_scanfw_man_lang}man1")
endforeach()
add_custom_target(scanfw_man_pages ALL DEPENDS ${_scanfw_man_pages})
install(FILES "${SCANFW_UDEV_RULE}" DESTINATION "${SCANFW_UDEV_RULES_DIR}")
if(NOT IS_ABSOLUTE "${SCANFW_UDEV_RULES_DIR}")
  # The prefix is known only now (cmake --install --prefix may change it).
  install(CODE "
    if(NOT CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
      message(STATUS \"scanfw: udev reads no rules under \${CMAKE_INSTALL_PREFIX}: copy \"
        \"\${CMAKE_INSTALL_PREFIX}/${SCANFW_UDEV_RULES_DIR}/70-scanfw.rules to /etc/udev/rules.d, \"
        \"then run udevadm control --reload and udevadm trigger\")
    endif()")
endif()

# A build that embeds the test pattern makes a package that says so in its name and description,
# so it cannot pass for one that carries scanner firmware.
set(_scanfw_model "USB vendor id ${SCANFW_SYSFS_VENDOR_ID}, product id ${SCANFW_SYSFS_PRODUCT_ID}")
if(SCANFW_TEST_IMAGE)
  set(CPACK_PACKAGE_NAME "scanfw-test-image")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "scanfw")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "TEST PACKAGE: scanner firmware updater with a test pattern, not firmware
For testing only: never run it on a real scanner. The program it installs
sends a deterministic 8 MiB test pattern in place of firmware to the scanner
with ${_scanfw_model}.")
else()
  set(CPACK_PACKAGE_NAME "scanfw")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "scanfw-test-image")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "firmware updater for the scanner with ${_scanfw_model}
scanfw sends the firmware image it carries over USB to the scanner
with ${_scanfw_model},
and follows the scanner's burn of it. A udev rule lets the user of
the active local session run it without root.")
endif()
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SCANFW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(SCANFW_TESTS)
  # The preset the package tests configure their own build from (one with an image of its own).
  set(SCANFW_PACKAGE_TEST_PRESET "linux")
  add_subdirectory(tests/package)
endif()

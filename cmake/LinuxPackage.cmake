# What a Linux user gets: the program in bin, a udev rule that gives the scanner to the user of
# the active local session, the package's copyright and changelog, and a .deb made by CPack from
# that same install.
include(GNUInstallDirs)

# udev reads rules only from /etc, /run, /usr/local/lib and /usr/lib: under another prefix, give
# -DSCANFW_UDEV_RULES_DIR=/etc/udev/rules.d (or copy the rule there).
set(SCANFW_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative: under the install prefix)")
# Who answers for the package and whose the image is: a vendor's settings. A package of a real
# image gets none of them by default (see the check below).
set(SCANFW_PACKAGE_MAINTAINER "" CACHE STRING
    "The Maintainer of the .deb, \"Name <address>\" (required with a real image)")
set(SCANFW_PACKAGE_HOMEPAGE "" CACHE STRING "The Homepage of the .deb (optional)")
set(SCANFW_IMAGE_COPYRIGHT "" CACHE STRING
    "Who holds the firmware image's copyright, e.g. \"2024 Vendor Ltd.\" (required with a real image)")
set(SCANFW_IMAGE_LICENSE_FILE "" CACHE FILEPATH
    "A file with the firmware image's terms (required with a real image)")
set(SCANFW_IMAGE_LICENSE_NAME "proprietary" CACHE STRING
    "The short name of those terms in the copyright file")
set(SCANFW_LINTIAN_OVERRIDES "" CACHE FILEPATH
    "A lintian overrides file for the package (optional): for tags the image's bytes raise")
# Trees configured before the maintainer had to be given keep this old default, which lintian
# rejects (a mail host without a domain).
if(SCANFW_PACKAGE_MAINTAINER STREQUAL "scanfw developers <scanfw@localhost>")
  set_property(CACHE SCANFW_PACKAGE_MAINTAINER PROPERTY VALUE "")
endif()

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

# A package of a real image goes to users of a real scanner: who answers for it and whose image
# it carries are the vendor's to say, never a default. The test pattern's package keeps a
# placeholder maintainer (a reserved domain, so no mail reaches anyone).
set(_scanfw_maintainer "${SCANFW_PACKAGE_MAINTAINER}")
if(SCANFW_TEST_IMAGE)
  if(_scanfw_maintainer STREQUAL "")
    set(_scanfw_maintainer "scanfw test build <test-build@scanfw.invalid>")
  endif()
else()
  set(_scanfw_missing)
  if(SCANFW_PACKAGE_MAINTAINER STREQUAL "")
    list(APPEND _scanfw_missing
         "-DSCANFW_PACKAGE_MAINTAINER=\"Name <address>\" (who answers for the package)")
  endif()
  if(SCANFW_IMAGE_COPYRIGHT STREQUAL "")
    list(APPEND _scanfw_missing
         "-DSCANFW_IMAGE_COPYRIGHT=\"2024 Vendor Ltd.\" (who holds the image's copyright)")
  endif()
  if(SCANFW_IMAGE_LICENSE_FILE STREQUAL "")
    list(APPEND _scanfw_missing
         "-DSCANFW_IMAGE_LICENSE_FILE=/path/to/terms.txt (the image's licence)")
  elseif(NOT EXISTS "${SCANFW_IMAGE_LICENSE_FILE}" OR IS_DIRECTORY "${SCANFW_IMAGE_LICENSE_FILE}")
    message(FATAL_ERROR "SCANFW_IMAGE_LICENSE_FILE: no such file: ${SCANFW_IMAGE_LICENSE_FILE}")
  endif()
  if(_scanfw_missing)
    list(JOIN _scanfw_missing ", " _scanfw_missing)
    message(FATAL_ERROR
      "scanfw: this build embeds a real firmware image (${SCANFW_IMAGE_FILE}), and its .deb must "
      "say who answers for it and under which terms it carries the image; there is no default. "
      "Give ${_scanfw_missing}.")
  endif()
endif()
if(NOT SCANFW_IMAGE_LICENSE_NAME MATCHES "^[A-Za-z0-9][A-Za-z0-9.+_-]*$")
  message(FATAL_ERROR "SCANFW_IMAGE_LICENSE_NAME must be one word (letters, digits, . + _ -), "
                      "got '${SCANFW_IMAGE_LICENSE_NAME}'")
endif()

# /usr/share/doc/PACKAGE: the copyright file in Debian's machine-readable form (never
# compressed, as Debian wants it) and the changelog (gzip -n, written at install time).
set(SCANFW_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}")
set(_scanfw_docs "${CMAKE_BINARY_DIR}/package-docs")

# A licence text as a field of the copyright file: each line indented, an empty line as " .".
function(_scanfw_copyright_text out_var text)
  string(REGEX REPLACE "[ \t\r\n]+$" "" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${CMAKE_SOURCE_DIR}/LICENSE" _scanfw_license)
# The project's notice as LICENSE gives it ("Copyright (c) YEARS HOLDER").
if(NOT _scanfw_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDER\"")
endif()
set(SCANFW_COPYRIGHT_PROJECT "${CMAKE_MATCH_1}")
string(FIND "${_scanfw_license}" "Permission is hereby granted" _scanfw_at)
string(SUBSTRING "${_scanfw_license}" ${_scanfw_at} -1 _scanfw_license)
_scanfw_copyright_text(SCANFW_COPYRIGHT_EXPAT_TEXT "${_scanfw_license}")
if(SCANFW_TEST_IMAGE)
  set(SCANFW_COPYRIGHT_IMAGE_FILES "test-image.bin")
  set(SCANFW_COPYRIGHT_IMAGE_HOLDER "${SCANFW_COPYRIGHT_PROJECT}")
  set(SCANFW_COPYRIGHT_IMAGE_LICENSE "Expat")
  set(SCANFW_COPYRIGHT_IMAGE_COMMENT "A TEST PATTERN, not firmware: deterministic bytes the build
 makes (tools/make_test_image.py) and embeds in usr/bin/scanfw in place of a
 firmware image.")
else()
  # The image's file name as a pattern of one word (? stands for any one character).
  get_filename_component(_scanfw_image_name "${SCANFW_IMAGE_FILE}" NAME)
  string(REGEX REPLACE "[ \t*?]" "?" SCANFW_COPYRIGHT_IMAGE_FILES "${_scanfw_image_name}")
  set(SCANFW_COPYRIGHT_IMAGE_HOLDER "${SCANFW_IMAGE_COPYRIGHT}")
  file(READ "${SCANFW_IMAGE_LICENSE_FILE}" _scanfw_terms)
  _scanfw_copyright_text(_scanfw_terms "${_scanfw_terms}")
  set(SCANFW_COPYRIGHT_IMAGE_LICENSE "${SCANFW_IMAGE_LICENSE_NAME}\n${_scanfw_terms}")
  set(SCANFW_COPYRIGHT_IMAGE_COMMENT "The firmware image the build embeds, byte for byte, in
 usr/bin/scanfw.")
endif()
configure_file("${CMAKE_SOURCE_DIR}/resources/linux/copyright.in" "${_scanfw_docs}/copyright" @ONLY)
install(FILES "${_scanfw_docs}/copyright" DESTINATION "${SCANFW_DOC_DIR}")
install(CODE "
  set(SCANFW_CHANGELOG_TEMPLATE \"${CMAKE_SOURCE_DIR}/resources/linux/changelog.in\")
  set(SCANFW_CHANGELOG_WORK \"${_scanfw_docs}\")
  set(SCANFW_CHANGELOG_PACKAGE \"${CPACK_PACKAGE_NAME}\")
  set(SCANFW_CHANGELOG_VERSION \"${PROJECT_VERSION}\")
  set(SCANFW_CHANGELOG_MAINTAINER [==[${_scanfw_maintainer}]==])
  set(SCANFW_SYSFS_VENDOR_ID \"${SCANFW_SYSFS_VENDOR_ID}\")
  set(SCANFW_SYSFS_PRODUCT_ID \"${SCANFW_SYSFS_PRODUCT_ID}\")
  set(SCANFW_IMAGE_FILE [==[${SCANFW_IMAGE_FILE}]==])
  set(SCANFW_TEST_IMAGE \"${SCANFW_TEST_IMAGE}\")
  set(SCANFW_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(SCANFW_DOC_DIR \"${SCANFW_DOC_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/PackageChangelog.cmake\")")
if(NOT SCANFW_LINTIAN_OVERRIDES STREQUAL "")
  if(NOT EXISTS "${SCANFW_LINTIAN_OVERRIDES}" OR IS_DIRECTORY "${SCANFW_LINTIAN_OVERRIDES}")
    message(FATAL_ERROR "SCANFW_LINTIAN_OVERRIDES: no such file: ${SCANFW_LINTIAN_OVERRIDES}")
  endif()
  install(FILES "${SCANFW_LINTIAN_OVERRIDES}"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${CPACK_PACKAGE_NAME}")
endif()
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${_scanfw_maintainer}")
if(NOT SCANFW_PACKAGE_HOMEPAGE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SCANFW_PACKAGE_HOMEPAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# At cpack time: the archives' times from the package's SOURCE_DATE_EPOCH.
set(CPACK_PROJECT_CONFIG_FILE "${_scanfw_docs}/cpack-project.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "include(\"${CMAKE_SOURCE_DIR}/cmake/SourceDateEpoch.cmake\")
scanfw_source_date_epoch(_scanfw_epoch \"${CMAKE_SOURCE_DIR}\")
set(ENV{SOURCE_DATE_EPOCH} \"\${_scanfw_epoch}\")
")
include(CPack)

if(SCANFW_TESTS)
  # The preset the package tests configure their own build from (one with an image of its own).
  set(SCANFW_PACKAGE_TEST_PRESET "linux")
  add_subdirectory(tests/package)
endif()

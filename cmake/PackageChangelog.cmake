# Writes the package's changelog.gz and installs it, at install time (cmake --install, and the
# install CPack makes): its date is the package's SOURCE_DATE_EPOCH and its image line the image
# as embedded now, which may have changed in place since the configure.
#
# Given by the install code of cmake/LinuxPackage.cmake:
#   SCANFW_CHANGELOG_TEMPLATE, SCANFW_CHANGELOG_WORK    the template, the folder to write in
#   SCANFW_CHANGELOG_PACKAGE, SCANFW_CHANGELOG_VERSION  the package and its version
#   SCANFW_CHANGELOG_MAINTAINER                         who signs the entry
#   SCANFW_SYSFS_VENDOR_ID, SCANFW_SYSFS_PRODUCT_ID     the model
#   SCANFW_IMAGE_FILE, SCANFW_TEST_IMAGE                the image embedded
#   SCANFW_SOURCE_DIR, SCANFW_DOC_DIR                   the checkout; the documents' folder
include("${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake")

scanfw_source_date_epoch(_scanfw_epoch "${SCANFW_SOURCE_DIR}")
scanfw_changelog_date(SCANFW_CHANGELOG_DATE "${_scanfw_epoch}")
file(SIZE "${SCANFW_IMAGE_FILE}" SCANFW_CHANGELOG_IMAGE_SIZE)
file(SHA256 "${SCANFW_IMAGE_FILE}" SCANFW_CHANGELOG_IMAGE_SHA256)
if(SCANFW_TEST_IMAGE)
  set(SCANFW_CHANGELOG_IMAGE "The TEST PATTERN it carries, not firmware")
else()
  set(SCANFW_CHANGELOG_IMAGE "The firmware image it carries")
endif()

# A folder of this install's own: installs of one tree may run at once (cpack beside
# cmake --install), and a changelog.gz another one is still writing would be installed empty.
string(RANDOM LENGTH 16 _scanfw_run)
set(_scanfw_run "${SCANFW_CHANGELOG_WORK}/changelog-${_scanfw_run}")
file(MAKE_DIRECTORY "${_scanfw_run}")
set(_scanfw_changelog "${_scanfw_run}/changelog")
configure_file("${SCANFW_CHANGELOG_TEMPLATE}" "${_scanfw_changelog}" @ONLY)
# -n: no name and no time in the gzip header, so the bytes depend on the text alone.
execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${_scanfw_changelog}"
                OUTPUT_FILE "${_scanfw_changelog}.gz" RESULT_VARIABLE _scanfw_rc)
if(NOT _scanfw_rc EQUAL 0)
  file(REMOVE_RECURSE "${_scanfw_run}")
  message(FATAL_ERROR "scanfw: gzip of ${_scanfw_changelog} failed")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${SCANFW_DOC_DIR}" TYPE FILE
     FILES "${_scanfw_changelog}.gz")
file(REMOVE_RECURSE "${_scanfw_run}")

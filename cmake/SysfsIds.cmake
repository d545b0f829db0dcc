# The form sysfs gives a USB id in idVendor and idProduct: four lower-case hexadecimal digits,
# zero-padded. udev compares those attributes as strings, so a rule must spell the ids that way
# whatever form the build was given them in ("0x4B8", "4b8", "04B8" all mean 04b8).
function(scanfw_sysfs_usb_id out id)
  string(REGEX REPLACE "^0[xX]" "" _digits "${id}")
  if(NOT _digits MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
    message(FATAL_ERROR "a USB id is 1 to 4 hexadecimal digits, got '${id}'")
  endif()
  string(LENGTH "${_digits}" _length)
  math(EXPR _pad "4 - ${_length}")
  string(REPEAT "0" ${_pad} _zeros)
  string(TOLOWER "${_zeros}${_digits}" _digits)
  set(${out} "${_digits}" PARENT_SCOPE)
endfunction()

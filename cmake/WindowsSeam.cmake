# The seam's functions as the Parts write them, over the Windows API (src/platform/windows_api.h):
# discovery and the transport on the still-image driver's device files, the service controller,
# its take-over and the interrupt guard on the service control manager and the console handler,
# the image from the program file's resource. The exe and the native builds share them; the
# headers the core is compiled against are those of src, the seam's among them.
target_include_directories(scanfw_headers INTERFACE "${CMAKE_SOURCE_DIR}/src")
target_sources(scanfw_product PRIVATE
  src/device/discovery.cpp
  src/device/transport.cpp
  src/service/wia_control.cpp
  src/service/takeover.cpp
  src/service/interrupt_guard.cpp
  src/firmware/firmware_image.cpp
)

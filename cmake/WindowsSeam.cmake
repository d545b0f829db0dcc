# The platform's functions over the Windows API
# (src/platform/windows/platform/windows_api.h): discovery and the transport on the still-image
# driver's device files, the service controller, its take-over and the interrupt guard on the
# service control manager and the console handler, the image from the program file's resource.
# The exe and the native builds share them. The order is the archive's, and so the exe's link
# order.
target_include_directories(scanfw_headers INTERFACE "${CMAKE_SOURCE_DIR}/src/platform/windows")
target_sources(scanfw_product PRIVATE
  src/platform/windows/device/discovery.cpp
  src/platform/windows/device/transport.cpp
  src/platform/windows/service/wia_control.cpp
  src/platform/windows/service/takeover.cpp
  src/platform/windows/service/interrupt_guard.cpp
  src/platform/windows/firmware/firmware_image.cpp
)

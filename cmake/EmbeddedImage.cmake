# The firmware image inside an ELF binary, as the Windows build puts it into the exe: one
# generated source that pulls the image file in with .incbin, so the resource calls hand out the
# embedded bytes themselves and never a copy. Sets `out_var` to the source to compile.
function(scanfw_embedded_image_source out_var)
  set(_source "${CMAKE_BINARY_DIR}/embedded_image.c")
  file(WRITE "${_source}.in" "/* generated: embeds the firmware image */
__asm__(\".section .rodata\\n\"
        \".global scanfw_image_begin\\n\"
        \".global scanfw_image_end\\n\"
        \".balign 16\\n\"
        \"scanfw_image_begin:\\n\"
        \".incbin \\\"@SCANFW_IMAGE_FILE@\\\"\\n\"
        \"scanfw_image_end:\\n\"
        \".previous\\n\");
")
  configure_file("${_source}.in" "${_source}" @ONLY)
  set_source_files_properties("${_source}" PROPERTIES OBJECT_DEPENDS "${SCANFW_IMAGE_FILE}")
  set(${out_var} "${_source}" PARENT_SCOPE)
endfunction()

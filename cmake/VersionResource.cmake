# Writes the exe's version resource, run at build time (cmake -P) so that the image's size and
# digest are those of the file as it is when the exe is linked, not when the tree was configured.
#
# -D OUTPUT=file.rc -D IMAGE=file -D VERSION=1.0.0 -D MODEL=1A2B:3C4D -D TEST_IMAGE=TRUE|FALSE

file(SIZE "${IMAGE}" _size)
file(SHA256 "${IMAGE}" _digest)

string(REPLACE "." ";" _parts "${VERSION}")
list(APPEND _parts 0 0 0 0)
list(SUBLIST _parts 0 4 _parts)
string(REPLACE ";" "," _binary_version "${_parts}")

set(_description "scanfw firmware updater for USB ${MODEL}")
set(_comments "Firmware image: ${_size} bytes, SHA-256 ${_digest}")
set(_flags 0x0)
set(_special "")
if(TEST_IMAGE)
  # Where Explorer's Properties show it too, not only in the fields PowerShell lists.
  set(_description "scanfw firmware updater (TEST IMAGE) for USB ${MODEL}")
  set(_comments "TEST IMAGE, not scanner firmware: ${_size} bytes, SHA-256 ${_digest}")
  set(_flags 0x20) # VS_FF_SPECIALBUILD
  set(_special "      VALUE \"SpecialBuild\", \"TEST IMAGE: for testing only, never for a real scanner\"\n")
endif()

file(WRITE "${OUTPUT}" "// generated at build time from the firmware image
LANGUAGE 0x09, 0x01
1 VERSIONINFO
FILEVERSION ${_binary_version}
PRODUCTVERSION ${_binary_version}
FILEFLAGSMASK 0x3F
FILEFLAGS ${_flags}
FILEOS 0x40004
FILETYPE 0x1
FILESUBTYPE 0x0
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904B0\"
    BEGIN
      VALUE \"ProductName\", \"scanfw\"
      VALUE \"ProductVersion\", \"${VERSION}\"
      VALUE \"FileVersion\", \"${VERSION}\"
      VALUE \"FileDescription\", \"${_description}\"
      VALUE \"InternalName\", \"scanfw\"
      VALUE \"OriginalFilename\", \"scanfw.exe\"
      VALUE \"Comments\", \"${_comments}\"
${_special}    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")

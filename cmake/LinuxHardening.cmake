# Every Linux target is built as Debian 12 builds a package with hardening=+all (what
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives, written out so that the build
# does not depend on dpkg-dev), plus the two protections bookworm's dpkg-buildflags leaves out:
# stack clash probes and control-flow marks (endbr64). Set as the CMAKE_*_FLAGS of the top
# directory, they reach the targets made before this file is read (scanfw_product) as well as
# every one after it, tests and bench included, and compile_commands.json shows them.
set(_scanfw_hardening_compile
  -fstack-protector-strong      # canaries in every function with an array or an address taken
  -fstack-clash-protection      # probes each page of a large stack frame
  -fcf-protection               # endbr64 at every indirect branch target
  -Wformat -Werror=format-security
  -fPIE)
# Relocations read-only after start-up, and all of them bound at start-up, so that the whole GOT
# is read-only too.
set(_scanfw_hardening_link -Wl,-z,relro -Wl,-z,now)
list(JOIN _scanfw_hardening_compile " " _scanfw_hardening_compile)
list(JOIN _scanfw_hardening_link " " _scanfw_hardening_link)
foreach(_lang C CXX)
  string(APPEND CMAKE_${_lang}_FLAGS " ${_scanfw_hardening_compile}")
  # _FORTIFY_SOURCE needs the optimiser (glibc warns without it, and warnings are errors): the
  # optimising configurations get it, a Debug build goes without. -U first, for a compiler that
  # defines a level of its own.
  foreach(_config RELEASE RELWITHDEBINFO MINSIZEREL)
    string(APPEND CMAKE_${_lang}_FLAGS_${_config} " -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")
  endforeach()
endforeach()
string(APPEND CMAKE_EXE_LINKER_FLAGS " -pie ${_scanfw_hardening_link}")
foreach(_kind SHARED MODULE)
  string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${_scanfw_hardening_link}")
endforeach()

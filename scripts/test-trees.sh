# What the main job and the test command share (sourced, from the checkout's top): each long
# step said before it starts and timed when it ends, a build's output in a log, and the test
# trees configured with no vendor setting in them.

# Every setting by which a build is made for a vendor's scanner model. A vendor configure of a
# test tree (build/windows-x86, build/linux, ...) leaves them in its cache, where the next plain
# configure would keep them: the test trees clear each with -U. Not `cmake --fresh`: that also
# throws away the compiler checks and makes the next build recompile the product every time,
# where -U leaves a tree that is already a test build as it is. tests/scripts checks that every
# cache setting of the build is either here or one of the project's own switches.
SCANFW_VENDOR_SETTINGS=(
  SCANFW_TARGET_VENDOR_ID SCANFW_TARGET_PRODUCT_ID
  SCANFW_FIRMWARE_IMAGE SCANFW_ALLOW_TEST_IMAGE
  SCANFW_SIGN_PKCS12 SCANFW_SIGN_TIMESTAMP_URL SCANFW_SIGN_CA_FILE
  SCANFW_PACKAGE_MAINTAINER SCANFW_PACKAGE_HOMEPAGE
  SCANFW_IMAGE_COPYRIGHT SCANFW_IMAGE_LICENSE_FILE SCANFW_IMAGE_LICENSE_NAME
  SCANFW_LINTIAN_OVERRIDES SCANFW_UDEV_RULES_DIR
)

# What a vendor build leaves in its tree that a test build never makes: the signed exe, the
# release bundles, the packages of a real image and CPack's staging of them.
SCANFW_VENDOR_FILES=(signed 'scanfw-*.zip' 'scanfw_*.deb' _CPack_Packages)

# The console, for what a step says while its output goes to its log.
exec 3>&1

scanfw_now() { date +%s; }

# scanfw_step WHAT LOG COMMAND...: says WHAT before it starts, runs COMMAND with its output in
# LOG (made afresh), says how long it took; on failure shows the last lines of LOG and returns
# COMMAND's status.
scanfw_step() {
  local what=$1 log=$2 start rc
  shift 2
  mkdir -p "$(dirname "$log")"
  echo "scanfw: $what (output in $log)"
  start=$(scanfw_now)
  if "$@" >"$log" 2>&1; then
    echo "scanfw: $what: done in $(($(scanfw_now) - start)) s"
    return 0
  else
    rc=$?
  fi
  echo "scanfw: $what FAILED (exit $rc) after $(($(scanfw_now) - start)) s; the end of $log:" >&2
  tail -n 40 "$log" >&2
  echo "scanfw: (the whole output: $log)" >&2
  return "$rc"
}

# scanfw_configure_test_tree PRESET [TREE]: configures TREE (default build/PRESET) from PRESET
# as the project's own test build, whatever vendor configure came before: every vendor setting
# cleared, so the tree embeds the test pattern with the placeholder ids, and every vendor file
# removed.
scanfw_configure_test_tree() {
  local preset=$1 tree=${2:-build/$1} args=() found=() s f
  for s in "${SCANFW_VENDOR_SETTINGS[@]}"; do args+=(-U "$s"); done
  if [ $# -ge 2 ]; then args+=(-B "$tree"); fi
  # Said on the console, so that a vendor who built here learns where the settings went.
  for s in SCANFW_TARGET_VENDOR_ID SCANFW_TARGET_PRODUCT_ID SCANFW_FIRMWARE_IMAGE SCANFW_SIGN_PKCS12; do
    if grep -q "^$s:[A-Z]*=..*" "$tree/CMakeCache.txt" 2>/dev/null; then found+=("$s"); fi
  done
  if [ ${#found[@]} -gt 0 ]; then
    echo "scanfw: $tree is a test tree: clearing the vendor settings its cache holds (${found[*]});" \
         "a build for a scanner model goes in a tree of its own (README.md)" >&3
  fi
  cmake --preset "$preset" "${args[@]}" || return
  for f in "${SCANFW_VENDOR_FILES[@]}"; do
    # The patterns are globbed in the tree; one that matches nothing stays as written.
    for f in "$tree"/$f; do
      if [ -e "$f" ]; then
        echo "scanfw: removing $f, a vendor build's file, from the test tree" >&3
        rm -rf -- "$f"
      fi
    done
  done
}

# scanfw_build_test_tree PRESET JOBS: configures build/PRESET as a test tree and builds it,
# both into build/PRESET/scanfw-build.log.
scanfw_build_test_tree() {
  scanfw_step "building build/$1" "build/$1/scanfw-build.log" scanfw_configure_and_build "$1" "$2"
}

scanfw_configure_and_build() {
  scanfw_configure_test_tree "$1" && cmake --build --preset "$1" -j "$2"
}

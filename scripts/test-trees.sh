# What the main job and the test command share (sourced, from the checkout's top): each long
# step said before it starts, timed when it ends and bounded, a build's output in a log, the
# failed steps for the last line, and the test trees configured with no vendor setting in them.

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

# The bound of each step of the two commands, in seconds. A step still running at its bound is
# ended with everything it started and says so in one line, so that a step that hangs (a run
# that never ends, Wine that never starts) cannot hold the command for ever. Each is ten times
# or more what its step takes on a loaded 2-core machine, where the whole test command takes
# about 6 min from nothing (README.md's first-run figures), so that only a step that hangs
# meets it. Each may be set from the environment (a slower machine, or a try of a bound).
# A tree's configure and build: a few minutes at most from nothing on 2 cores.
: "${SCANFW_BUILD_BOUND_S:=1800}"
# Wine's first boots of 32-bit and 64-bit Windows: about 15 s; the kit's own waits for each
# (wineboot 240 s, then its server 120 s) fit inside.
: "${SCANFW_FIRST_BOOT_BOUND_S:=900}"
# A tree's ctest: up to a few minutes; a test that hangs meets its own TIMEOUT first (900 s at
# most, tests/*/CMakeLists.txt), so this one is met only by ctest itself or many such tests.
: "${SCANFW_CTEST_BOUND_S:=2700}"
# The bench's quick run: about 1.5 min the first time; the bounds of its own parts
# (PART_BOUNDS_S in bench/bench.py) add up to less, so that a part that hangs is named first.
: "${SCANFW_BENCH_BOUND_S:=2700}"
# Each of the main job's three demos: seconds to half a minute each.
: "${SCANFW_DEMO_BOUND_S:=600}"

# The console, for what a step says while its output goes to its log (left as it is where a
# step that runs one of these functions sources this file again: scanfw_bounded).
[ -n "${scanfw_console_open:-}" ] || exec 3>&1

scanfw_now() { date +%s; }

# The steps that failed, each as the last line names it.
SCANFW_FAILED=()

# scanfw_bounded WHAT BOUND COMMAND...: runs COMMAND (a program, or a function of this file)
# within the bound that the variable named BOUND holds, in seconds, and gives COMMAND's status.
# Past its bound COMMAND is ended with everything it started (SIGTERM, SIGKILL a minute
# later), and the status is 124. A failure is noted for the last line (scanfw_last_line). The
# command runs under coreutils' timeout, in a process group of its own that can be ended
# whole; so a SIGINT, SIGTERM or SIGHUP that the script gets (Ctrl+C at the terminal reaches
# the script only) goes on to it, and once it has ended, ends the script as it would have.
scanfw_bounded() {
  local what=$1 name=$2 bound=${!2:-} start pid rc caught=
  shift 2
  if ! [ "$bound" -gt 0 ] 2>/dev/null; then
    echo "scanfw: $what: its bound $name is '$bound', not a number of seconds" >&2
    SCANFW_FAILED+=("$what")
    return 2
  fi
  if declare -F "$1" >/dev/null; then
    set -- bash -c 'scanfw_console_open=1 && . scripts/test-trees.sh && "$@"' scanfw-step "$@"
  fi
  start=$(scanfw_now)
  timeout --kill-after=60 "$bound" "$@" &
  pid=$!
  trap 'caught=INT; kill -INT "$pid" 2>/dev/null' INT
  trap 'caught=TERM; kill -TERM "$pid" 2>/dev/null' TERM
  trap 'caught=HUP; kill -HUP "$pid" 2>/dev/null' HUP
  while :; do
    wait "$pid" && rc=0 || rc=$?
    # A trapped signal ends the wait early, the step still running.
    if [ "$rc" -le 128 ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
  done
  trap - INT TERM HUP
  if [ -n "$caught" ]; then kill -s "$caught" $$; fi
  # timeout gives 124, or 137 where the step outlived the SIGTERM and SIGKILL ended it.
  if [ "$rc" -ne 0 ] && [ $(($(scanfw_now) - start)) -ge "$bound" ]; then
    rc=124
    SCANFW_FAILED+=("$what (past its bound of $bound s, $name)")
  elif [ "$rc" -ne 0 ]; then
    SCANFW_FAILED+=("$what")
  fi
  return "$rc"
}

# scanfw_past_bound WHAT BOUND: the one line of a step ended at its bound.
scanfw_past_bound() {
  echo "scanfw: $1: not done within its bound of ${!2} s ($2), ended" >&2
}

# scanfw_step WHAT LOG BOUND COMMAND...: says WHAT before it starts, runs COMMAND with its
# output in LOG (made afresh) within BOUND (scanfw_bounded), says how long it took; on failure
# shows the last lines of LOG and returns COMMAND's status, and past its bound ends with the
# line that says so.
scanfw_step() {
  local what=$1 log=$2 bound=$3 start rc
  shift 3
  mkdir -p "$(dirname "$log")"
  echo "scanfw: $what (output in $log)"
  start=$(scanfw_now)
  if scanfw_bounded "$what" "$bound" "$@" >"$log" 2>&1; then
    echo "scanfw: $what: done in $(($(scanfw_now) - start)) s"
    return 0
  else
    rc=$?
  fi
  echo "scanfw: $what FAILED (exit $rc) after $(($(scanfw_now) - start)) s; the end of $log:" >&2
  tail -n 40 "$log" >&2
  echo "scanfw: (the whole output: $log)" >&2
  if [ "$rc" -eq 124 ]; then scanfw_past_bound "$what" "$bound"; fi
  return "$rc"
}

# scanfw_run WHAT BOUND COMMAND...: COMMAND with its output on the console, within BOUND
# (scanfw_bounded); past its bound it ends with the line that says so.
scanfw_run() {
  local rc=0
  scanfw_bounded "$@" || rc=$?
  if [ "$rc" -eq 124 ]; then scanfw_past_bound "$1" "$2"; fi
  return "$rc"
}

# scanfw_last_line START [HOW]: the command's last line: HOW ("all done", or "stopped" when a
# build failed and nothing after it ran), the time since START and each step that failed
# (SCANFW_FAILED); its status, 1 when one did.
scanfw_last_line() {
  local took=$(($(scanfw_now) - $1)) how=${2:-all done} s list=""
  if [ ${#SCANFW_FAILED[@]} -eq 0 ]; then
    echo "scanfw: $how in $took s: passed"
    return 0
  fi
  for s in "${SCANFW_FAILED[@]}"; do list+="${list:+; }$s"; done
  echo "scanfw: $how in $took s: FAILED: $list"
  return 1
}

# scanfw_configure_test_tree PRESET [TREE]: configures TREE (default build/PRESET) from PRESET
# as the project's own test build, whatever vendor configure came before: every vendor setting
# cleared, so the tree embeds the test pattern with the placeholder ids, and every vendor file
# removed.
scanfw_configure_test_tree() {
  local preset=$1 tree=${2:-build/$1} args=() found=() s f what
  for s in "${SCANFW_VENDOR_SETTINGS[@]}"; do args+=(-U "$s"); done
  if [ $# -ge 2 ]; then args+=(-B "$tree"); fi
  # Said on the console, so that a vendor who built here learns where the settings went.
  for s in SCANFW_TARGET_VENDOR_ID SCANFW_TARGET_PRODUCT_ID SCANFW_FIRMWARE_IMAGE SCANFW_SIGN_PKCS12; do
    if grep -q "^$s:[A-Z]*=..*" "$tree/CMakeCache.txt" 2>/dev/null; then found+=("$s"); fi
  done
  if [ ${#found[@]} -gt 0 ]; then
    echo "scanfw: $tree is a test tree: clearing the vendor settings its cache holds (${found[*]});" \
         "a build for a scanner model goes in a tree of its own (docs/vendor.md)" >&3
  fi
  cmake --preset "$preset" "${args[@]}" || return
  for f in "${SCANFW_VENDOR_FILES[@]}"; do
    # The patterns are globbed in the tree; one that matches nothing stays as written.
    for f in "$tree"/$f; do
      if [ -e "$f" ]; then
        # Any cpack leaves its work folder, the test pattern's package of the recipe included.
        case $f in
          */_CPack_Packages)
            what="CPack's work folder of a package build, made again by the next cpack" ;;
          *) what="a vendor build's file" ;;
        esac
        echo "scanfw: removing $f, $what, from the test tree" >&3
        rm -rf -- "$f"
      fi
    done
  done
}

# scanfw_build_test_tree PRESET JOBS: configures build/PRESET as a test tree and builds it,
# both into build/PRESET/scanfw-build.log.
scanfw_build_test_tree() {
  scanfw_step "building build/$1" "build/$1/scanfw-build.log" SCANFW_BUILD_BOUND_S \
    scanfw_configure_and_build "$1" "$2"
}

scanfw_configure_and_build() {
  scanfw_configure_test_tree "$1" && cmake --build --preset "$1" -j "$2"
}

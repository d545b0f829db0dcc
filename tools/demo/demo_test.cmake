# Runs scanfw-demo the ways docs/testing.md shows and checks what it promises.
# cmake -DDEMO=path/to/scanfw-demo -DSCENARIOS=tests/scenarios -P demo_test.cmake

set(_failures 0)

function(run_demo out err)
  execute_process(COMMAND "${DEMO}" ${ARGN} OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(SEND_ERROR "scanfw-demo ${ARGN}: exit code ${_rc}\n${_err}")
  endif()
  set(${out} "${_out}" PARENT_SCOPE)
  set(${err} "${_err}" PARENT_SCOPE)
endfunction()

function(expect what text needle)
  string(FIND "${text}" "${needle}" _at)
  if(_at EQUAL -1)
    message(SEND_ERROR "${what}: no '${needle}' in:\n${text}")
  endif()
endfunction()

function(expect_not what text needle)
  string(FIND "${text}" "${needle}" _at)
  if(NOT _at EQUAL -1)
    message(SEND_ERROR "${what}: unexpected '${needle}' in:\n${text}")
  endif()
endfunction()

function(expect_match what text regex)
  if(NOT text MATCHES "${regex}")
    message(SEND_ERROR "${what}: nothing matches '${regex}' in:\n${text}")
  endif()
endfunction()

# The main job: a clean update, the embedded image received byte for byte, the service given back.
run_demo(out err)
expect(clean "${out}" "C:\\> scanfw.exe\n0\nDevice found!!\n\nLoading firmware...\n\n\nChecking firmware...\n\nDevice is busy... Please wait...\n\n")
expect(clean "${out}" "Burning firmware... (3)\nBurning firmware done!!\n\n")
expect_not(clean "${out}" "\r")
expect_match(clean "${out}"
  "Commands: +ReadyQuery x3, FirmwareWrite\\(([0-9]+)\\), data\\(([0-9]+)\\), ProgressQuery x4\n")
expect(clean "${out}" "sent from the embedded bytes themselves (no copy)")
expect(clean "${out}" "byte-identical to the embedded image: yes")
expect(clean "${out}" "before  running, automatic start\n")
expect(clean "${out}" "during  stopped, disabled (at the image transfer)\n")
expect(clean "${out}" "after   running, automatic start\n")

run_demo(out err --lang zh-TW)
expect(zh-TW "${out}" "設備發現!!\n\n固件裝載中...\n\n\nChecking firmware...\n\n設備忙碌中... 請稍候...\n\n")
expect(zh-TW "${out}" "韌體升級，請稍候...\n\nBurning firmware... (1)\n")
expect(zh-TW "${out}" "升級韌體完畢!!\n\n")
expect(zh-TW "${out}" "byte-identical to the embedded image: yes")

# Raw: the program's own bytes, CR LF included, and nothing else on standard output (CMake drops
# the CRs of captured output, so the bytes are read back from a file).
set(_raw "${CMAKE_CURRENT_BINARY_DIR}/demo-raw.bin")
execute_process(COMMAND "${DEMO}" --raw --lang zh-TW OUTPUT_FILE "${_raw}" ERROR_VARIABLE err)
file(READ "${_raw}" hex HEX)
# "0" CR LF, then message 2 in Big5 (設備發現!!) with its CR LF and the empty line's CR LF
expect_match(raw "${hex}" "^300d0ab35db3c6b56fb27b21210d0a0d0a")
# message 19 in Big5 (升級韌體完畢!!), its CR LF and the empty line's, and then nothing
expect_match(raw "${hex}" "a4c9afc5b6b4c5e9a7b9b2a621210d0a0d0a$")
expect(raw "${err}" "byte-identical to the embedded image: yes")

run_demo(out err --scenario busy)
expect(busy "${out}" "Device is busy... Please wait...\n\nDevice is not responsed!!\n\n")
expect(busy "${out}" "Commands:        ReadyQuery x600\n")
expect(busy "${out}" "600.0 s on the virtual clock")
expect(busy "${out}" "after   running, automatic start\n")

run_demo(out err --scenario burn-fails)
expect(burn-fails "${out}" "Burning firmware... (3)\nBurning firmware error!!\n\n")

run_demo(out err --scenario timeout)
expect(timeout "${out}" "Burning firmware... (2)\nUSB timeout error!!\n\nBurning firmware error!!\n\n")
expect(timeout "${out}" "after   running, automatic start\n")

run_demo(out err --scenario no-scanner)
expect(no-scanner "${out}" "0\nDevice not found!!\nEnd program...\n\n")
expect(no-scanner "${out}" "Commands:        none\n")

run_demo(out err --scenario-file "${SCENARIOS}/clean_update_zh_tw.scn")
expect(scenario-file "${out}" "the console output is exactly what the file expects")

execute_process(COMMAND "${DEMO}" --scenario nonsense RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _rc EQUAL 2)
  message(SEND_ERROR "an unknown scenario is a usage error (2), got ${_rc}")
endif()

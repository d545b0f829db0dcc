# The time a package says it was made, so that two builds of one commit give the same bytes:
# SOURCE_DATE_EPOCH when the environment gives one, else the time of the checkout's last commit,
# else (a source tree outside git) a fixed time. Read when the package is made, not at configure,
# so a tree configured before the last commit still dates its package from that commit.

# 2026-01-01 00:00:00 UTC.
set(SCANFW_FIXED_SOURCE_DATE_EPOCH 1767225600)

function(scanfw_source_date_epoch out_var source_dir)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, got '$ENV{SOURCE_DATE_EPOCH}'")
    endif()
    set(${out_var} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  set(_epoch "${SCANFW_FIXED_SOURCE_DATE_EPOCH}")
  find_program(_scanfw_git git)
  if(_scanfw_git)
    execute_process(COMMAND "${_scanfw_git}" -C "${source_dir}" log -1 --format=%ct
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0 AND _out MATCHES "^[0-9]+$")
      set(_epoch "${_out}")
    endif()
  endif()
  set(${out_var} "${_epoch}" PARENT_SCOPE)
endfunction()

# The date of a Debian changelog's trailer (RFC 5322, UTC), in English whatever the locale.
function(scanfw_changelog_date out_var epoch)
  set(_saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP _weekday "%w" UTC)
  string(TIMESTAMP _month "%m" UTC)
  string(TIMESTAMP _rest "%d @MONTH@ %Y %H:%M:%S +0000" UTC)
  if(_saved STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${_saved}")
  endif()
  set(_days Sun Mon Tue Wed Thu Fri Sat)
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET _days ${_weekday} _day_name)
  math(EXPR _month_index "${_month} - 1")
  list(GET _months ${_month_index} _month_name)
  string(REPLACE "@MONTH@" "${_month_name}" _rest "${_rest}")
  set(${out_var} "${_day_name}, ${_rest}" PARENT_SCOPE)
endfunction()

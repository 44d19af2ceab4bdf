# Prints why each test that ctest skipped was skipped. ctest itself shows a
# skipped test as "***Skipped" alone; the reason is in the test's output,
# which ctest keeps only in its log. Run by ctest before and after the tests
# (CTEST_CUSTOM_PRE_TEST and CTEST_CUSTOM_POST_TEST in CTestCustom.cmake):
#   cmake -DTEMPORARY=<build>/Testing/Temporary -DSTEP=before|after -P skipped-tests.cmake
# Before the tests, the last run's list of skipped tests is removed (ctest
# writes none for a run that skips nothing). After them, one line a test:
#   NAME skipped: REASON
# REASON is the test's last "skipped: " line (the test scripts), or the
# message given to GTEST_SKIP().
if(STEP STREQUAL "before")
  file(GLOB stale "${TEMPORARY}/LastTestsDisabled*.log")
  if(stale)
    file(REMOVE ${stale})
  endif()
  return()
endif()

# The list of skipped tests, "NUMBER:NAME" a line (in dashboard mode its
# name has the run's time in it: the latest sorts last).
file(GLOB lists "${TEMPORARY}/LastTestsDisabled*.log")
if(NOT lists)
  return()
endif()
list(SORT lists)
list(GET lists -1 list_file)
file(STRINGS "${list_file}" entries)

# The run's log: still being written while ctest runs this, under a .tmp
# name.
file(GLOB logs "${TEMPORARY}/LastTest*.log.tmp")
if(NOT logs)
  file(GLOB logs "${TEMPORARY}/LastTest*.log")
endif()
set(log "")
set(log_file "${TEMPORARY}/LastTest.log")
if(logs)
  list(SORT logs)
  list(GET logs -1 log_file)
  file(READ "${log_file}" log)
endif()

set(output_start "Output:\n----------------------------------------------------------\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9]+:" "" name "${entry}")
  if(name STREQUAL "")
    continue()
  endif()
  set(reason "")
  # The test's block in the log: "N/M Test: NAME", then its output up to
  # "<end of output>".
  string(FIND "${log}" "Test: ${name}\n" at)
  if(at GREATER_EQUAL 0)
    string(SUBSTRING "${log}" ${at} -1 block)
    string(FIND "${block}" "\"${name}\" end time: " end)
    string(SUBSTRING "${block}" 0 ${end} block)
    string(FIND "${block}" "${output_start}" from)
    string(FIND "${block}" "<end of output>" to)
    if(from GREATER_EQUAL 0 AND to GREATER from)
      string(LENGTH "${output_start}" skip)
      math(EXPR from "${from} + ${skip}")
      math(EXPR length "${to} - ${from}")
      string(SUBSTRING "${block}" ${from} ${length} output)
      # A script's reason: its last line that starts "skipped: ".
      string(FIND "\n${output}" "\nskipped: " last REVERSE)
      if(last GREATER_EQUAL 0)
        math(EXPR last "${last} + 9")
        string(SUBSTRING "${output}" ${last} -1 reason)
        string(FIND "${reason}" "\n" end)
        string(SUBSTRING "${reason}" 0 ${end} reason)
      else()
        # GoogleTest's: the lines between "FILE:LINE: Skipped" and
        # "[  SKIPPED ] TEST".
        string(FIND "${output}" ": Skipped\n" from)
        if(from GREATER_EQUAL 0)
          math(EXPR from "${from} + 10")
          string(SUBSTRING "${output}" ${from} -1 output)
          string(FIND "${output}" "[  SKIPPED ] " to)
          string(SUBSTRING "${output}" 0 ${to} reason)
          string(STRIP "${reason}" reason)
          string(REGEX REPLACE "\n+" " " reason "${reason}")
        endif()
      endif()
    endif()
  endif()
  if(reason STREQUAL "")
    string(REGEX REPLACE "\\.tmp$" "" log_name "${log_file}")
    set(reason "no reason given (see ${log_name})")
  endif()
  message("${name} skipped: ${reason}")
endforeach()

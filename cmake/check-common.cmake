# Helpers of the configuration checks (check-macos.cmake, check-msvc.cmake),
# which configure the project for a platform that this machine cannot run
# and inspect what the configuration would do there.
cmake_minimum_required(VERSION 3.20)
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# check_configure(NAME BUILD CACHE_SETTINGS...): a fresh configure in BUILD,
# with the compile commands written out.
function(check_configure name build)
  file(REMOVE_RECURSE ${build})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${build} -G "Unix Makefiles"
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
      -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: configure failed:\n${log}")
  endif()
endfunction()

# check_compiler(NAME BUILD VARIABLE VALUE): the configured C++ compiler's
# VARIABLE (CMAKE_CXX_COMPILER_ID, ...) is VALUE.
function(check_compiler name build variable value)
  file(GLOB compiler ${build}/CMakeFiles/*/CMakeCXXCompiler.cmake)
  file(STRINGS ${compiler} line REGEX "^set\\(${variable} ")
  if(NOT line MATCHES "\"${value}\"")
    message(FATAL_ERROR "${name}: ${variable} is not ${value}: ${line}")
  endif()
endfunction()

# check_link_lines(NAME BUILD REGEX COUNT_VAR): no executable's link line
# matches REGEX; COUNT_VAR receives the number of executables (at least 1).
function(check_link_lines name build regex count_var)
  file(GLOB_RECURSE files ${build}/CMakeFiles/*/link.txt
                          ${build}/tests/CMakeFiles/*/link.txt)
  set(count 0)
  foreach(file IN LISTS files)
    file(READ ${file} line)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "(^| )(-o |/out:)")
      continue() # a static library
    endif()
    math(EXPR count "${count} + 1")
    if(line MATCHES "${regex}")
      file(RELATIVE_PATH where ${build} ${file})
      message(FATAL_ERROR
        "${name}: ${CMAKE_MATCH_0} on the link line of ${where}:\n${line}")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${name}: no link line found under ${build}")
  endif()
  set(${count_var} ${count} PARENT_SCOPE)
endfunction()

# check_compile_commands(BUILD PREFIX OUT_VAR): OUT_VAR receives the indexes
# of the entries of BUILD's compile_commands.json whose file starts with
# PREFIX, and COMMANDS the whole file's text.
function(check_compile_commands build prefix out_var)
  file(READ ${build}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(found "")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(FIND "${file}" "${prefix}" at)
    if(at EQUAL 0)
      list(APPEND found ${i})
    endif()
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
  set(commands "${commands}" PARENT_SCOPE)
endfunction()

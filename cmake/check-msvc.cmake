# A configuration check for an MSVC-style command line, run on Linux:
#
#   cmake -P cmake/check-msvc.cmake
#
# Configures the project with clang-cl, the clang driver that takes MSVC's
# options, for x64 Windows, then checks that
#  - every compile line of our own targets has /W4, the option for more
#    constexpr steps and the static runtime (-MT), and no GCC-style option,
#  - GoogleTest is compiled with the same runtime,
#  - no link line carries -static or -no-pie.
# It checks the configuration only: without the MSVC headers and libraries
# nothing is compiled or linked (try-compiles build static libraries), and
# MSVC's own compiler, with its /constexpr:steps, is not run.
include(${CMAKE_CURRENT_LIST_DIR}/check-common.cmake)
set(name MSVC-like)
set(build ${source}/build/check-msvc)
set(target x86_64-pc-windows-msvc)

find_program(clang_cl NAMES clang-cl clang-cl-14 REQUIRED)
find_program(lld_link NAMES lld-link lld-link-14 REQUIRED)
find_program(llvm_lib NAMES llvm-lib llvm-lib-14 REQUIRED)
find_program(llvm_rc NAMES llvm-rc llvm-rc-14 REQUIRED)
find_program(llvm_mt NAMES llvm-mt llvm-mt-14 REQUIRED)

check_configure(${name} ${build}
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64
  -DCMAKE_CXX_COMPILER=${clang_cl} -DCMAKE_CXX_COMPILER_TARGET=${target}
  -DCMAKE_C_COMPILER=${clang_cl} -DCMAKE_C_COMPILER_TARGET=${target}
  -DCMAKE_LINKER=${lld_link} -DCMAKE_AR=${llvm_lib}
  -DCMAKE_RC_COMPILER=${llvm_rc} -DCMAKE_MT=${llvm_mt})
check_compiler(${name} ${build} CMAKE_CXX_COMPILER_FRONTEND_VARIANT MSVC)
check_link_lines(${name} ${build} "(^| )(-static|-no-pie)( |$)" executables)

set(gcc_style "(^| )-(Wall|Wextra|Wpedantic|Wconversion|fno-pie|fconstexpr-steps=[0-9]+|static|no-pie)( |$)")
check_compile_commands(${build} ${source}/ ours)
check_compile_commands(${build} "" all)
list(LENGTH ours count)
if(count EQUAL 0)
  message(FATAL_ERROR "${name}: no compile command for our sources")
endif()
foreach(i IN LISTS all)
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  if(NOT command MATCHES "(^| )-MT( |$)")
    message(FATAL_ERROR "${name}: ${file} is not compiled for the static runtime:\n${command}")
  endif()
  if(NOT i IN_LIST ours)
    continue()
  endif()
  foreach(option /W4 /clang:-fconstexpr-steps=20000000)
    string(FIND "${command}" " ${option} " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: ${file} is compiled without ${option}:\n${command}")
    endif()
  endforeach()
  if(command MATCHES "${gcc_style}")
    message(FATAL_ERROR "${name}: ${CMAKE_MATCH_0} in the compile line of ${file}:\n${command}")
  endif()
endforeach()
list(LENGTH all total)
message(STATUS "${name} (clang-cl, ${target}): ${count} of our compile "
  "lines with /W4, more constexpr steps and -MT, no GCC-style option; "
  "all ${total} with -MT; ${executables} link lines without -static or -no-pie")

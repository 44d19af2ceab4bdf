# A configuration check for macOS on Apple silicon, run on Linux:
#
#   cmake -P cmake/check-macos.cmake
#
# Configures the project as Apple clang would for arm64 macOS (clang++ with
# the target arm64-apple-macos13; __apple_build_version__ defined, so that
# CMake identifies the compiler as AppleClang), then checks that
#  - no link line carries -static or -no-pie (Apple's linker rejects both),
#  - every product source compiles, syntax only, with exactly the compile
#    flags of that configuration, without a diagnostic.
# No macOS SDK is at hand: the C and C++ library headers that the syntax
# check compiles against are Linux's for arm64 (Debian's
# g++-aarch64-linux-gnu), with the two definitions glibc expects of a Linux
# compiler. Nothing is linked: try-compiles build static libraries, and
# install_name_tool is a stand-in.
include(${CMAKE_CURRENT_LIST_DIR}/check-common.cmake)
set(name macOS)
set(build ${source}/build/check-macos)
set(target arm64-apple-macos13)
set(apple -D__apple_build_version__=14030022)

find_program(clangxx NAMES clang++ clang++-14 REQUIRED)
find_program(clangc NAMES clang clang-14 REQUIRED)
find_program(stand_in NAMES true REQUIRED)
file(GLOB cxx_headers /usr/aarch64-linux-gnu/include/c++/*)
list(SORT cxx_headers COMPARE NATURAL ORDER DESCENDING)
list(GET cxx_headers 0 cxx_headers)
if(NOT EXISTS ${cxx_headers}/aarch64-linux-gnu)
  message(FATAL_ERROR "${name}: no arm64 C++ library headers (Debian: g++-aarch64-linux-gnu)")
endif()

# The SDK's expat (libexpat.tbd, expat.h): here the host's header, alone
# in a folder of its own, and no link.
file(MAKE_DIRECTORY ${build}-expat)
foreach(header expat.h expat_external.h)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "${name}: no /usr/include/${header} (Debian: libexpat1-dev)")
  endif()
  file(COPY /usr/include/${header} DESTINATION ${build}-expat)
endforeach()

check_configure(${name} ${build}
  -DQUILLMERE_EXPAT_INCLUDE_DIR=${build}-expat -DQUILLMERE_EXPAT_LIBRARY=expat
  -DQUILLMERE_EXPAT_LINKS=ON
  -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_SYSTEM_PROCESSOR=arm64
  -DCMAKE_CXX_COMPILER=${clangxx} -DCMAKE_CXX_COMPILER_TARGET=${target}
  -DCMAKE_CXX_FLAGS=${apple}
  -DCMAKE_C_COMPILER=${clangc} -DCMAKE_C_COMPILER_TARGET=${target}
  -DCMAKE_C_FLAGS=${apple}
  -DCMAKE_INSTALL_NAME_TOOL=${stand_in})
check_compiler(${name} ${build} CMAKE_CXX_COMPILER_ID AppleClang)
check_link_lines(${name} ${build} "(^| )(-static|-no-pie|-Wl,-no_pie)( |$)"
  executables)

# Product sources, syntax only, with their own compile flags.
set(headers -nostdinc++ -nostdlibinc -D_GNU_SOURCE -U__nonnull
  -isystem ${cxx_headers} -isystem ${cxx_headers}/aarch64-linux-gnu
  -isystem /usr/aarch64-linux-gnu/include)
check_compile_commands(${build} ${source}/lib/ library)
check_compile_commands(${build} ${source}/programs/ programs)
set(product ${library} ${programs})
if(product STREQUAL "")
  message(FATAL_ERROR "${name}: no product source in ${build}/compile_commands.json")
endif()
set(checked "")
foreach(i IN LISTS product)
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  string(JSON directory GET "${commands}" ${i} directory)
  separate_arguments(words UNIX_COMMAND "${command}")
  list(FIND words -o at)
  math(EXPR object "${at} + 1")
  list(REMOVE_AT words ${at} ${object}) # -o and the object file
  list(TRANSFORM words REPLACE "^-c$" -fsyntax-only)
  execute_process(COMMAND ${words} ${headers} WORKING_DIRECTORY ${directory}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "${name}: ${file} does not compile cleanly:\n${command}\n${out}")
  endif()
  list(APPEND checked "  ${command}")
endforeach()
list(JOIN checked "\n" checked)
message(STATUS "${name} (${target}, AppleClang): ${executables} link lines "
  "without -static or -no-pie; compiled cleanly, syntax only:\n${checked}")

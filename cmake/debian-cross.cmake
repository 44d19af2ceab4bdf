# Shared part of the Linux cross toolchains: Debian's cross compilers
# (g++-TRIPLE) and the target's libraries in /usr/TRIPLE, the tests run
# under qemu-user with that directory as the target's root for its loader.
# The including file sets CMAKE_SYSTEM_PROCESSOR and cross_triple.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

# Libraries of the target that Debian has no cross package of (expat) come
# from its packages for the target's architecture, in their own layout
# (usr/include, usr/lib/TRIPLE): unpacked into /usr/local/TRIPLE
# (dpkg-deb -x, as .ci/run does), or installed beside the host's through
# multiarch, where dpkg can (libexpat1-dev:arm64), into the host's own
# folders. Each root is searched in that order, linked statically.
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triple})
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple} /usr/local/${cross_triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR})
if(QEMU_${CMAKE_SYSTEM_PROCESSOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${QEMU_${CMAKE_SYSTEM_PROCESSOR}} -L /usr/${cross_triple})
endif()

# Cross-compiling for IBM Z Linux, a big-endian machine (Debian:
# g++-s390x-linux-gnu), tests run under qemu-s390x (Debian: qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

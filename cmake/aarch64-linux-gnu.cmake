# Cross-compiling for 64-bit Arm Linux (Debian: g++-aarch64-linux-gnu),
# tests run under qemu-aarch64 (Debian: qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

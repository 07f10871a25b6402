# 32-bit ARM (armv7, hard-float) device build with Debian's cross compiler,
# linked statically and run under qemu-user: see scripts/cross-build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/device-common.cmake)

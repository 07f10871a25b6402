# What the ARM toolchain files share: Debian's cross compilers for
# CROSS_TRIPLE, programs linked statically (the recovery has no dynamic
# loader to rely on, and qemu-user runs a static program that starts child
# programs, where a dynamic one's children crash), and the emulator that
# CTest and GoogleTest's test discovery put before every test program.
#
# Libraries for the target that Debian does not ship for a static link
# (GoogleTest) are built by scripts/cross-build into CROSS_DEPS_PREFIX,
# default <build dir>/deps.
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLE})

if(NOT CROSS_DEPS_PREFIX)
  set(CROSS_DEPS_PREFIX ${CMAKE_BINARY_DIR}/deps)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE} ${CROSS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_EMULATOR})

# A device build: no benchmarks (Google Benchmark is not built for the
# target), and the ext4_utils calls from the tree (Debian ships the library
# only as a shared object for the host's architecture).
set(DEVICE_BUILD ON CACHE BOOL "Static device build: ext4_utils calls from the tree, no benchmarks")
set(BENCH OFF CACHE BOOL "Build the benchmarks (Google Benchmark)")

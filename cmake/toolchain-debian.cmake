# Shared part of the cross toolchain files: Debian's cross compilers for the triple that the
# including file sets in QUELM_CROSS_TRIPLE (package g++-TRIPLE), their sysroot under
# /usr/TRIPLE, and Debian's qemu-user as the emulator that runs the target's test programs.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUELM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUELM_CROSS_TRIPLE}-g++)

# Libraries, headers and CMake packages come from the target's sysroot only, so that nothing
# of the build machine's own architecture is linked in; programs run on the build machine.
set(QUELM_CROSS_ROOT /usr/${QUELM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${QUELM_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery run the target's programs through qemu-user, which finds the
# target's dynamic loader and libraries in the sysroot (-L). Without qemu the build still
# works; only the tests cannot run.
find_program(QUELM_QEMU ${QUELM_QEMU_NAME} NO_CMAKE_FIND_ROOT_PATH)
if(QUELM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELM_QEMU} -L ${QUELM_CROSS_ROOT})
endif()

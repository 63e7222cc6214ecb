# Cross build for 32-bit ARM with hardware floating point (Debian's armhf):
#   apt-get install g++-arm-linux-gnueabihf qemu-user
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUELM_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUELM_QEMU_NAME qemu-arm)
# 64-bit time values, as Debian's own armhf has built since Debian 13: a 32-bit time_t ends in
# January 2038, within the life of a box. glibc 2.34 or newer honours the two macros.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: GCC notes at every std::vector of 64-bit values that its parameter passing
# changed in GCC 7.1; this build links nothing built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)

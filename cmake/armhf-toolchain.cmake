# Cross build for the device: 32-bit ARMv7, hard-float ABI, NEON. Libraries
# come from Debian's armhf multiarch packages (scripts/deps.sh armhf); ctest
# and test discovery run the binaries under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# pkg-config answering for the armhf .pc files (pkgconf:armhf).
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")

# VFPv4 has fused multiply-add: the top level's -ffp-contract=off keeps it out.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
# -Wno-psabi: GCC 7.1 changed how some iterators are passed on ARM; one
# compiler builds everything here, so its notes about it are noise.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi")

# Loader, C and C++ runtime all from the multiarch armhf packages: the cross
# compiler's own copies under /usr/arm-linux-gnueabihf (qemu-arm -L) may be
# of another glibc build than the libraries beside them, and then threads crash.
# Death tests fork without re-executing: qemu-user cannot exec an ARM binary.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -E GTEST_DEATH_TEST_STYLE=fast)

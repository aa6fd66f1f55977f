# Cross build for the unit: ARMv7 Cortex-A8, NEON, hard-float Linux, with
# Debian's arm-linux-gnueabihf toolchain and multiarch (armhf) libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(VOU_ARM_CPU cortex-a8 CACHE STRING "Target CPU (-mcpu)")
set(VOU_ARM_FPU neon CACHE STRING "Target FPU (-mfpu)")
set(CMAKE_C_FLAGS_INIT "-mcpu=${VOU_ARM_CPU} -mfpu=${VOU_ARM_FPU} -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=${VOU_ARM_CPU} -mfpu=${VOU_ARM_FPU} -mfloat-abi=hard")

# Tests run under qemu-arm with the unit's CPU; never qemu's default "max" CPU,
# which accepts instructions a Cortex-A8 lacks. The cross toolchain's own libc
# comes first on the library path: its loader crashes threaded programs when
# it meets the multiarch libc instead.
set(VOU_QEMU_CPU cortex-a8 CACHE STRING "CPU that qemu-arm emulates for the tests")
set(VOU_QEMU_LIBRARY_PATH "/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf"
    CACHE STRING "Library path of the emulated test programs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm -cpu ${VOU_QEMU_CPU} -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=${VOU_QEMU_LIBRARY_PATH}
    CACHE STRING "Runs the unit's programs on the build machine")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (FindOpenSSL asks it) must describe the armhf libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

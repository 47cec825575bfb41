# Cross build for the Cortex-M0 target with the distribution's bare-metal
# GCC and newlib-nano. Used by the `arm` preset.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the image formats")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size of the image sections")

# No hosted executable can be linked without our start-up and linker
# script, so the compiler checks build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(HUMITRACE_CPU_FLAGS "-mcpu=cortex-m0 -mthumb")
# Size-optimised, one section per function and object so that the linker
# can drop what is unused; newlib-nano's headers and libraries.
set(CMAKE_C_FLAGS_INIT "${HUMITRACE_CPU_FLAGS} -ffunction-sections -fdata-sections --specs=nano.specs")
set(CMAKE_CXX_FLAGS_INIT "${HUMITRACE_CPU_FLAGS} -ffunction-sections -fdata-sections --specs=nano.specs -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${HUMITRACE_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections")

# Debug information for the debugger; it takes no flash. CMake adds -Os.
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-g")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-g")
# The code run from RAM (the I2C master) must fit its 6 KB region, which it
# does not at -O0 or -O3: Debug and Release take -Og and -O2 here, so that
# every build type builds an image (the arm-debug preset sets its own).
foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_DEBUG "-Og -g" CACHE STRING "flags of a Debug build")
    set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "flags of a Release build")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# 32-bit ARM with hardware floating point (Raspberry Pi OS, 32-bit): 32-bit
# size_t and pointers, 64-bit file offsets.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZORVEK_TARGET_TRIPLET arm-linux-gnueabihf)
set(ZORVEK_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 64-bit ARM (Raspberry Pi OS, 64-bit).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZORVEK_TARGET_TRIPLET aarch64-linux-gnu)
set(ZORVEK_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

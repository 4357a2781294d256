# 64-bit IBM Z: big-endian.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZORVEK_TARGET_TRIPLET s390x-linux-gnu)
set(ZORVEK_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

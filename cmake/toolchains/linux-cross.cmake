# Shared part of the Linux cross tool chains: Debian's cross compiler for
# ZORVEK_TARGET_TRIPLET, its libraries under /usr/<triplet>, static linking
# (so the programs run under qemu's user mode without a target system
# beside them), and qemu to run the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${ZORVEK_TARGET_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ZORVEK_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORVEK_QEMU})

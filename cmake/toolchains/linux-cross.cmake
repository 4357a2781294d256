# Shared part of the Linux cross tool chains: Debian's cross compiler for
# ZORVEK_TARGET_TRIPLET, its libraries under /usr/<triplet> and the sysroot, static linking
# (so the programs run under qemu's user mode without a target system
# beside them), and qemu to run the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${ZORVEK_TARGET_TRIPLET}-g++)
# The target's static ACL library and headers come from a sysroot in the
# build tree, which scripts/install-deps (profile cross) fills.
get_filename_component(ZORVEK_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${ZORVEK_TARGET_TRIPLET} ${ZORVEK_SYSROOT}/${ZORVEK_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORVEK_QEMU})

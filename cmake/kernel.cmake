# The freestanding kernel: compiled with g++ -m32, linked by ld with the linker script and the 32-bit libgcc
# (for 64-bit division), then packed with GRUB into a bootable ISO.
# -march=i586: the kernel runs on a Pentium (no CMOV, no SSE), the oldest processor it identifies.
# Every function and object in a section of its own, so the link drops what nothing calls or reads; no padding
# to align functions, loops and jump targets: the boot loader reads every byte of the image from the CD
# (about 35 us per KiB under QEMU), and an emulated processor gains nothing from the alignment.
set(KOVEX_KERNEL_FLAGS
    -march=i586 -ffreestanding -fno-exceptions -fno-rtti -fno-pie -fno-pic -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics -mno-sse -mno-mmx -mno-80387 -nostdlib
    -O2 -g -ffunction-sections -fdata-sections -falign-functions=1 -falign-jumps=1 -falign-loops=1
    -falign-labels=1)

# build_info.h: the build's own facts for VERSION (date, tools, source counts and checksum), refreshed on
# every build and rewritten only when they change.
set(KOVEX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(kovex_build_info ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${KOVEX_GENERATED_DIR}/build_info.h
            -DCXX=${CMAKE_CXX_COMPILER} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
            -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
    BYPRODUCTS ${KOVEX_GENERATED_DIR}/build_info.h
    COMMENT "Checking build_info.h")

# Code that runs once in the boot or only when a person asks for it (the commands, the start-up of the CPU
# tables, the buses and the file system, the windowed programs): built for size. The boot loader reads every
# byte of the image from the CD, 16 KiB at a time, before the kernel runs at all. What the main loop, the
# compositor, the heap, the disks and the network run all the time keeps -O2.
file(GLOB KOVEX_COMMAND_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/*_commands.cpp)
set(KOVEX_SIZE_SOURCES ${KOVEX_COMMAND_SOURCES})
foreach(source
        kernel/kmain.cpp kernel/bsod.cpp platform/fault.cpp platform/exceptions.cpp platform/cpu.cpp platform/gdt.cpp
        platform/idt.cpp platform/irq.cpp platform/tss.cpp platform/rtc.cpp platform/kassert.cpp
        drivers/PCI.cpp drivers/usb.cpp drivers/testdriver.cpp drivers/driver_management.cpp drivers/ps2controller.cpp
        storage/fat32check.cpp storage/diskmount.cpp storage/storagemanagement.cpp storage/vfs.cpp
        net/dhcp.cpp net/dhclient.cpp net/netlog.cpp net/udpcat.cpp
        programs/progmanager.cpp programs/vbeinfo.cpp programs/registers.cpp programs/md5sum.cpp
        programs/base64_prog.cpp programs/edit.cpp programs/memview.cpp programs/themer.cpp
        vm/vmlog.cpp vm/vmstate.cpp vm/monitor_window.cpp)
    list(APPEND KOVEX_SIZE_SOURCES ${CMAKE_SOURCE_DIR}/${source})
endforeach()
set(KOVEX_SPEED_SOURCES ${KOVEX_KERNEL_SOURCES})
list(REMOVE_ITEM KOVEX_SPEED_SOURCES ${KOVEX_SIZE_SOURCES})

add_library(kovex_kernel_objects OBJECT ${KOVEX_SPEED_SOURCES} ${KOVEX_ASM_SOURCES})
add_library(kovex_kernel_size_objects OBJECT ${KOVEX_SIZE_SOURCES})
foreach(objects kovex_kernel_objects kovex_kernel_size_objects)
    target_include_directories(${objects} PRIVATE ${CMAKE_SOURCE_DIR} ${KOVEX_GENERATED_DIR})
    add_dependencies(${objects} kovex_build_info)
    target_compile_options(${objects} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${KOVEX_KERNEL_FLAGS} ${KOVEX_WARNINGS}>
        $<$<COMPILE_LANGUAGE:ASM>:-ffreestanding>)
    target_compile_definitions(${objects} PRIVATE KOVEX_KERNEL=1)
endforeach()
target_compile_options(kovex_kernel_size_objects PRIVATE -Os)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-libgcc-file-name
                OUTPUT_VARIABLE KOVEX_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

set(KOVEX_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/boot/linker.ld)
set(KOVEX_ELF ${CMAKE_BINARY_DIR}/kovex.elf)
set(KOVEX_ISO ${CMAKE_BINARY_DIR}/kovex.iso)

# -n: the segments follow one another in the file without padding to a page (their addresses keep the linker
# script's alignment); the boot loader copies each to its address and reads less of the CD. --gc-sections:
# the sections nothing refers to are left out (the linker script keeps the entry, the boot page directory
# and the constructor list).
add_custom_command(
    OUTPUT ${KOVEX_ELF}
    COMMAND ld -m elf_i386 -n -z noexecstack --gc-sections -T ${KOVEX_LINKER_SCRIPT}
            -o ${KOVEX_ELF} $<TARGET_OBJECTS:kovex_kernel_objects> $<TARGET_OBJECTS:kovex_kernel_size_objects>
            ${KOVEX_LIBGCC}
    DEPENDS kovex_kernel_objects kovex_kernel_size_objects $<TARGET_OBJECTS:kovex_kernel_objects>
            $<TARGET_OBJECTS:kovex_kernel_size_objects> ${KOVEX_LINKER_SCRIPT}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking kovex.elf")

# The ISO boots a stripped copy: the loader reads every byte of the file, and the symbols and debug
# sections (most of it) are for gdb and the tests, which take them from build/kovex.elf.
set(KOVEX_ISO_ROOT ${CMAKE_BINARY_DIR}/isoroot)
add_custom_command(
    OUTPUT ${KOVEX_ISO}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOVEX_ISO_ROOT}/boot/grub
    COMMAND objcopy --strip-all ${KOVEX_ELF} ${KOVEX_ISO_ROOT}/boot/kovex.elf
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/boot/grub.cfg ${KOVEX_ISO_ROOT}/boot/grub/grub.cfg
    COMMAND grub-mkrescue -o ${KOVEX_ISO} ${KOVEX_ISO_ROOT} 2> ${CMAKE_BINARY_DIR}/grub-mkrescue.log
    DEPENDS ${KOVEX_ELF} ${CMAKE_SOURCE_DIR}/boot/grub.cfg
    COMMENT "Packing kovex.iso")

add_custom_target(kernel ALL DEPENDS ${KOVEX_ELF} ${KOVEX_ISO})

# The freestanding kernel: compiled with g++ -m32, linked by ld with the linker script and the 32-bit libgcc
# (for 64-bit division), then packed with GRUB into a bootable ISO.
# -march=i586: the kernel runs on a Pentium (no CMOV, no SSE), the oldest processor it identifies.
set(KOVEX_KERNEL_FLAGS
    -march=i586 -ffreestanding -fno-exceptions -fno-rtti -fno-pie -fno-pic -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics -mno-sse -mno-mmx -mno-80387 -nostdlib
    -O2 -g)

# build_info.h: the build's own facts for VERSION (date, tools, source counts and checksum), refreshed on
# every build and rewritten only when they change.
set(KOVEX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(kovex_build_info ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${KOVEX_GENERATED_DIR}/build_info.h
            -DCXX=${CMAKE_CXX_COMPILER} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
            -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
    BYPRODUCTS ${KOVEX_GENERATED_DIR}/build_info.h
    COMMENT "Checking build_info.h")

add_library(kovex_kernel_objects OBJECT ${KOVEX_SOURCES} ${KOVEX_ASM_SOURCES})
target_include_directories(kovex_kernel_objects PRIVATE ${CMAKE_SOURCE_DIR} ${KOVEX_GENERATED_DIR})
add_dependencies(kovex_kernel_objects kovex_build_info)
target_compile_options(kovex_kernel_objects PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KOVEX_KERNEL_FLAGS} ${KOVEX_WARNINGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-ffreestanding>)
target_compile_definitions(kovex_kernel_objects PRIVATE KOVEX_KERNEL=1)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-libgcc-file-name
                OUTPUT_VARIABLE KOVEX_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

set(KOVEX_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/boot/linker.ld)
set(KOVEX_ELF ${CMAKE_BINARY_DIR}/kovex.elf)
set(KOVEX_ISO ${CMAKE_BINARY_DIR}/kovex.iso)

add_custom_command(
    OUTPUT ${KOVEX_ELF}
    COMMAND ld -m elf_i386 -z max-page-size=0x1000 -z noexecstack -T ${KOVEX_LINKER_SCRIPT}
            -o ${KOVEX_ELF} $<TARGET_OBJECTS:kovex_kernel_objects> ${KOVEX_LIBGCC}
    DEPENDS kovex_kernel_objects $<TARGET_OBJECTS:kovex_kernel_objects> ${KOVEX_LINKER_SCRIPT}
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

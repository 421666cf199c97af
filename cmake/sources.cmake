# cmake/sources.cmake
# The kernel's source list, kept once for the kernel image, the host tests and the fuzz targets:
#   set(KOVEX_ROOT <tree>) then include(<tree>/cmake/sources.cmake)
# KOVEX_SOURCES: every .cpp of the source folders; KOVEX_ASM_SOURCES: the boot and interrupt entry stubs;
# KOVEX_KERNEL_ONLY_SOURCES: those that reach the machine directly or exist only in the booted kernel (the
# host builds replace them with the fakes under tests/host/fakes); KOVEX_PORTABLE_SOURCES: all the others,
# which build for the host unchanged; KOVEX_HOST_ONLY_SOURCES: portable code that nothing in the kernel calls
# (kovexfs and the tests use it), left out of the image; KOVEX_KERNEL_SOURCES: what the image is built from.
set(KOVEX_SOURCE_DIRS platform kernel memory console terminal programs drivers storage net vm lib)
set(KOVEX_SOURCES)
foreach(dir ${KOVEX_SOURCE_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${KOVEX_ROOT}/${dir}/*.cpp)
    list(APPEND KOVEX_SOURCES ${dir_sources})
endforeach()
file(GLOB KOVEX_ASM_SOURCES CONFIGURE_DEPENDS ${KOVEX_ROOT}/boot/*.S ${KOVEX_ROOT}/platform/*.S)

set(KOVEX_KERNEL_ONLY_SOURCES
    ${KOVEX_ROOT}/platform/x86.cpp
    ${KOVEX_ROOT}/kernel/kmain.cpp
    ${KOVEX_ROOT}/console/framebuffer_map.cpp
    ${KOVEX_ROOT}/memory/heap_pages.cpp)
set(KOVEX_PORTABLE_SOURCES ${KOVEX_SOURCES})
list(REMOVE_ITEM KOVEX_PORTABLE_SOURCES ${KOVEX_KERNEL_ONLY_SOURCES})

set(KOVEX_HOST_ONLY_SOURCES
    ${KOVEX_ROOT}/storage/fat32repair.cpp)   # kovexfs repair; the kernel only mounts a damaged volume read-only
set(KOVEX_KERNEL_SOURCES ${KOVEX_SOURCES})
list(REMOVE_ITEM KOVEX_KERNEL_SOURCES ${KOVEX_HOST_ONLY_SOURCES})

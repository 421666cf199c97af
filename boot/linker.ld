/* boot/linker.ld
 * The kernel image: linked at 0xC0100000, loaded at 0x00100000 (physical = virtual - 0xC0000000).
 * Two loadable segments: code (RX: header, entry stub, code, constants), then data (RW: the boot page
 * directory first, initialised data, then zero-initialised data with the kernel stack first).
 */
ENTRY(kernel_entry)

KERNEL_OFFSET = 0xC0000000;

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0xC0100000;

    .text : AT(ADDR(.text) - KERNEL_OFFSET)
    {
        KEEP(*(.text.boot))
        *(.text .text.*)
    } :text

    .rodata : AT(ADDR(.rodata) - KERNEL_OFFSET)
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
    } :text

    . = ALIGN(4096);
    .data : AT(ADDR(.data) - KERNEL_OFFSET)
    {
        KEEP(*(.data.boot_page_directory))
        *(.data .data.*)
    } :data

    .bss : AT(ADDR(.bss) - KERNEL_OFFSET)
    {
        *(.bss.kernel_stack)
        *(.bss .bss.*)
        *(COMMON)
    } :data

    kernel_end = .;

    /DISCARD/ :
    {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

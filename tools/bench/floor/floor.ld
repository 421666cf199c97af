/* The floor kernel at physical 1 MiB, header first. */
ENTRY(floor_entry)
SECTIONS {
    . = 0x00100000;
    .text : { *(.multiboot) *(.text) }
}

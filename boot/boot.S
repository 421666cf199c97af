// boot/boot.S
// The Multiboot (version 1) header and the entry stub. The loader enters kernel_entry at its physical address
// with paging off; the stub maps the first 4 MiB at 0 and at 0xC0000000 with one 4 MiB page, jumps into the
// higher half, drops the identity mapping and calls kmain(multiboot_info, magic) on the kernel stack.

        .set KERNEL_OFFSET,   0xC0000000
        .set MB_MAGIC,        0x1BADB002
        .set MB_FLAGS,        0x00000007      // align modules, memory information, video mode
        .set MB_CHECKSUM,     -(MB_MAGIC + MB_FLAGS)
        .set CR4_PSE,         0x00000010
        .set CR0_PG,          0x80000000
        .set PDE_4M_RW,       0x00000083      // present, writable, 4 MiB page, frame 0
        .set KERNEL_STACK_SIZE, 16384

        // The header is the first 48 bytes of the code; the entry stub follows it directly.
        .section .text.boot, "ax"
        .align 4
        .global multiboot_header
multiboot_header:
        .long MB_MAGIC
        .long MB_FLAGS
        .long MB_CHECKSUM
        .long 0, 0, 0, 0, 0                    // header, load, load end, bss end and entry addresses unused
        .long 0                                // mode type: linear graphics
        .long 1024                             // width
        .long 768                              // height
        .long 8                                // depth
multiboot_header_end:

        .global kernel_entry
        .type kernel_entry, @function
kernel_entry:
        movl $(boot_page_directory - KERNEL_OFFSET), %ecx
        movl %ecx, %cr3
        movl %cr4, %ecx
        orl $CR4_PSE, %ecx
        movl %ecx, %cr4
        movl %cr0, %ecx
        orl $CR0_PG, %ecx
        movl %ecx, %cr0
        leal higher_half, %ecx
        jmp *%ecx
higher_half:
        movl $0, boot_page_directory
        invlpg 0
        movl $kernel_stack_top, %esp
        pushl %eax                              // boot magic
        addl $KERNEL_OFFSET, %ebx
        pushl %ebx                              // information record, as a kernel virtual address
        call kmain
        cli
1:      hlt
        jmp 1b
        .size kernel_entry, . - kernel_entry

        // The boot page directory is the first 4 KiB of the initialised data.
        .section .data.boot_page_directory, "aw"
        .align 4096
        .global boot_page_directory
boot_page_directory:
        .long PDE_4M_RW
        .fill 767, 4, 0
        .long PDE_4M_RW                         // entry 768: virtual 0xC0000000
        .fill 255, 4, 0

        // The kernel stack is the first 16 KiB of the zero-initialised data.
        .section .bss.kernel_stack, "aw", @nobits
        .align 16
        .global kernel_stack_bottom, kernel_stack_top
kernel_stack_bottom:
        .skip KERNEL_STACK_SIZE
kernel_stack_top:

        .section .note.GNU-stack, "", @progbits

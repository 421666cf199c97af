// The floor kernel: the least a Multiboot kernel can do on the boot path Kovex takes. The same header
// request as Kovex (memory information, a 1024x768 linear framebuffer), one byte to COM1, then QEMU's
// isa-debug-exit device ends the emulator. The boot benchmark times QEMU's start to that byte.
.set MULTIBOOT_MAGIC, 0x1BADB002
.set MULTIBOOT_FLAGS, 0x00000007
.set COM1, 0x3F8
.set DEBUG_EXIT_PORT, 0xF4

.section .multiboot, "a"
.align 4
.long MULTIBOOT_MAGIC
.long MULTIBOOT_FLAGS
.long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
.long 0, 0, 0, 0, 0
.long 0, 1024, 768, 8

.text
.global floor_entry
floor_entry:
    mov $COM1, %dx
    mov $'F', %al
    out %al, %dx
    mov $DEBUG_EXIT_PORT, %dx
    xor %al, %al
    out %al, %dx
1:  cli
    hlt
    jmp 1b

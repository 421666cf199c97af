// platform/isr_stubs.S
// The 256 interrupt entry stubs, 64 bytes apart from isr_stubs: stub n saves the segment and general
// registers as a TInterruptRegisters block, stores its address in isr_frame, calls isr_dispatch(n) and
// returns with IRET. An error code the processor pushed stays on the stack: the vectors that carry one are
// handled only by exception handlers that never return.

        .set STUB_SIZE, 64

        .altmacro
        .macro ENTRY_STUB vector
        .balign STUB_SIZE
1:
        pushw %gs
        pushw %fs
        pushw %es
        pushw %ds
        pushl %edi
        pushl %esi
        pushl %edx
        pushl %ecx
        pushl %ebx
        pushl %eax
        pushl %ebp
        movl %esp, %ebp
        movl %ebp, isr_frame
        cld                                     // compiled code expects the direction flag clear
        pushl $\vector
        call isr_dispatch
        movl %ebp, %esp
        popl %ebp
        popl %eax
        popl %ebx
        popl %ecx
        popl %edx
        popl %esi
        popl %edi
        popw %ds
        popw %es
        popw %fs
        popw %gs
        iret
        .if (. - 1b) > STUB_SIZE
        .error "an entry stub is larger than its 64-byte slot"
        .endif
        .endm

        .text
        .balign STUB_SIZE
        .global isr_stubs
        .type isr_stubs, @function
isr_stubs:
        .set vector, 0
        .rept 256
        ENTRY_STUB %vector
        .set vector, vector + 1
        .endr
        .balign STUB_SIZE
        .size isr_stubs, . - isr_stubs

        .section .note.GNU-stack, "", @progbits

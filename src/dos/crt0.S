# Start-up of a flat .COM. DOS loads the image at offset 0x100 of a segment
# that CS, DS, ES and SS all hold, with the PSP below it.
#
# The C++ code is 32-bit code running in real mode: it addresses memory
# through full 32-bit registers, so the upper halves of ESP and EBP must be
# zero before the first call.

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    cld
    movl $__stack_top, %esp
    xorl %ebp, %ebp

    # Clear .bss (and the stack above it): ES = DS here.
    movl $__bss_start, %edi
    movl $__bss_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb

    # int program_main(), from show/show.h or from a tool of our own.
    calll _Z12program_mainv

    # int 21h function 4Ch: end with the status in AL.
    movb $0x4C, %ah
    int $0x21

    .section .note.GNU-stack, "", @progbits

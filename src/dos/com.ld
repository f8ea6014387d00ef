/* A flat .COM: one segment, code, constants and data from offset 0x100, then
   the zeroed .bss and the stack, all within 64 KiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_BYTES = 4096;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .data : {
        *(.data .data.*)
    }
    /* Static constructors would need a caller in the start-up code; the
       program has none, and must not grow any unnoticed. */
    .init_array : {
        *(.init_array .init_array.* .ctors .ctors.*)
    }
    ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run in the .COM")

    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        . += STACK_BYTES;
        __stack_top = .;
        __bss_end = .;
    }
    ASSERT(__stack_top <= 0xFFF0, "the .COM does not fit in one 64 KiB segment")

    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .comment .note .note.* .gnu.* .fini_array .dtors)
    }
}

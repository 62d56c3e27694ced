// The program's OpenSSL functions, bound when the first of them is called
// (x86-64 System V). Each stub jumps through its slot; an empty slot sends
// the call to zanthera_openssl_bind, which has the loader open libssl (and
// through it libcrypto) and fill every slot, then goes on into the real
// function with the caller's arguments untouched. The stubs are hidden: only
// the program's own code calls them, and a library loaded later binds to the
// real OpenSSL, never to these.

#include "platform/lazylib/openssl_functions.h"

        .section .bss.zanthera_openssl_slots,"aw",@nobits
        .balign 8
        .globl zanthera_openssl_slots
        .hidden zanthera_openssl_slots
zanthera_openssl_slots:

        .macro za_openssl_stub name
        .pushsection .bss.zanthera_openssl_slots,"aw",@nobits
.Lslot_\name:
        .zero 8
        .popsection
        .text
        .globl \name
        .hidden \name
        .type \name, @function
        .balign 16
\name:
        .cfi_startproc
        endbr64
        movq .Lslot_\name(%rip), %r11
        testq %r11, %r11
        jz 1f
        jmpq *%r11
1:      leaq .Lslot_\name(%rip), %r11
        jmp zanthera_openssl_bind
        .cfi_endproc
        .size \name, . - \name
        .endm

#define ZA_OPENSSL_STUB(name) za_openssl_stub name;
ZA_OPENSSL_FUNCTIONS(ZA_OPENSSL_STUB)

        .pushsection .bss.zanthera_openssl_slots,"aw",@nobits
        .globl zanthera_openssl_slots_end
        .hidden zanthera_openssl_slots_end
zanthera_openssl_slots_end:
        .popsection

// Entered from a stub with the caller's argument registers and stack as they
// were at the call and %r11 the stub's slot. Keeps every argument register
// (and %al, the vector count of a variadic call) across the load.
        .text
        .type zanthera_openssl_bind, @function
        .balign 16
zanthera_openssl_bind:
        .cfi_startproc
        pushq %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq %rsp, %rbp
        .cfi_def_cfa_register %rbp
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax
        pushq %r11
        subq $128, %rsp
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        call zanthera_openssl_load@PLT
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $128, %rsp
        popq %r11
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        popq %rbp
        .cfi_def_cfa %rsp, 8
        jmpq *(%r11)
        .cfi_endproc
        .size zanthera_openssl_bind, . - zanthera_openssl_bind

        .section .note.GNU-stack,"",@progbits

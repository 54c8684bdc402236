// Context switch between fibers (System V x86-64).
//
// brivel_fiber_switch(void** save_sp, void* load_sp): pushes the registers a
// callee must preserve, stores the stack pointer in *save_sp, takes load_sp as
// the new stack pointer and pops the registers saved there. The frame (from
// the stack pointer up): x87 control word, MXCSR, r15, r14, r13, r12, rbx,
// rbp, return address. Fiber::Fiber() builds the first frame of a new fiber
// in the same layout, returning into brivel_fiber_trampoline with the fiber in
// r12.

        .text
        .globl  brivel_fiber_switch
        .type   brivel_fiber_switch, @function
brivel_fiber_switch:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $16, %rsp
        stmxcsr 8(%rsp)
        fnstcw  (%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr 8(%rsp)
        fldcw   (%rsp)
        addq    $16, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   brivel_fiber_switch, .-brivel_fiber_switch

// The first code a fiber runs. Unwinders stop here: there is no caller.
        .globl  brivel_fiber_trampoline
        .type   brivel_fiber_trampoline, @function
brivel_fiber_trampoline:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r12, %rdi
        call    brivel_fiber_main
        ud2
        .cfi_endproc
        .size   brivel_fiber_trampoline, .-brivel_fiber_trampoline

        .section .note.GNU-stack,"",@progbits

#pragma once
// Where the stack that the caller runs on ends, for code that recurses deeply
// and must switch stacks before it overflows (the template engine).

namespace brivel {

// The lowest usable address of the current stack: the running fiber's stack,
// else the thread's. nullptr when the thread's stack is unknown.
const char* current_stack_low();

}  // namespace brivel

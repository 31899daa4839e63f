// A small image with a function table whose `Append*` functions end in a
// jump into the second instruction of a `Copy*` function, as a C runtime's
// strcat does into strcpy+3. Copy*(x) = x + 7, Append*(x) = x + 8.
// CopyTight follows the jump directly (no filler above it); on x86-64
// CopyPadded has int3 filler above. Only 64-bit images have a function table.

// A global function with its entry in the function table and no prolog.
#define FUNCTION(name) \
  ".globl " #name "\n.def " #name "; .scl 2; .type 32; .endef\n.seh_proc " #name "\n" #name ":\n.seh_endprologue\n"
#define EXPORT(name) ".section .drectve,\"yn\"\n.ascii \" -export:" #name "\"\n.text\n"

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".p2align 4\n"
    EXPORT(AppendTight) FUNCTION(AppendTight)
    "  leaq 1(%rcx), %r11\n"
    "  jmp tight_body\n"
    ".seh_endproc\n"
    EXPORT(CopyTight) FUNCTION(CopyTight)
    "  movq %rcx, %r11\n"
    "tight_body:\n"
    "  leal 7(%r11), %eax\n"
    "  ret\n"
    ".seh_endproc\n"
    ".fill 16, 1, 0xcc\n"
    EXPORT(CopyPadded) FUNCTION(CopyPadded)
    "  movq %rcx, %r11\n"
    "padded_body:\n"
    "  leal 7(%r11), %eax\n"
    "  ret\n"
    ".seh_endproc\n"
    EXPORT(AppendPadded) FUNCTION(AppendPadded)
    "  leaq 1(%rcx), %r11\n"
    "  jmp padded_body\n"
    ".seh_endproc\n");
#elif defined(__aarch64__)
// CopyTight's first four instructions hold no return: the patch over four
// replaces the one the jump lands on.
__asm__(
    ".text\n"
    ".p2align 4\n"
    EXPORT(AppendTight) FUNCTION(AppendTight)
    "  add x9, x0, #1\n"
    "  b tight_body\n"
    ".seh_endproc\n"
    EXPORT(CopyTight) FUNCTION(CopyTight)
    "  mov x9, x0\n"
    "tight_body:\n"
    "  add x9, x9, #3\n"
    "  add x9, x9, #4\n"
    "  mov w0, w9\n"
    "  ret\n"
    ".seh_endproc\n");
#endif

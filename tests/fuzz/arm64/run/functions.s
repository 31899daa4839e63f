// Functions whose first instructions read the PC, each taking x0 and
// returning x0, for relocation_run.cpp to patch and call.
  .text
  .p2align 12
  .globl f_adr, f_ldr, f_cond, f_call, f_cbz, f_vec, f_tbz, f_adrp, f_blast, helper, anchor
// adr of a label far from the moved bytes
f_adr:
  adr x0, anchor
  add x0, x0, #1
  nop
  nop
  ret
// literal load, then arithmetic
f_ldr:
  ldr x1, lit
  add x0, x0, x1
  nop
  nop
  ret
// b.ne moved, inverted in a far trampoline
f_cond:
  cmp x0, #5
  b.ne 1f
  mov x0, #2
  ret
1: mov x0, #1
  ret
// a call before other moved instructions: returns into the trampoline
f_call:
  stp x29, x30, [sp, #-16]!
  mov x29, sp
  bl helper
  add x0, x0, #7
  ldp x29, x30, [sp], #16
  ret
f_cbz:
  cbz x0, 2f
  tbnz x0, #2, 3f
  mov x0, #10
  nop
  ret
2: mov x0, #20
  ret
3: mov x0, #30
  ret
f_vec:
  ldr q0, vec
  ldr w1, lit
  fmov x2, d0
  add x0, x2, x1
  ret
f_adrp:
  adrp x0, anchor
  add x0, x0, :lo12:anchor
  ldrsw x1, neg
  add x0, x0, x1
  ret
// a call as the last moved instruction: returns after the replaced bytes
f_blast:
  stp x29, x30, [sp, #-16]!
  mov x29, sp
  mov x0, x0
  bl helper
  ldp x29, x30, [sp], #16
  add x0, x0, #3
  ret
helper:
  add x0, x0, #100
  ret
  .p2align 4
lit: .quad 0x1122334455667788
vec: .quad 0x0102030405060708, 0
neg: .word -5
  .p2align 6
anchor: .quad 0

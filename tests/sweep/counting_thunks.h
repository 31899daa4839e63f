#pragma once
// Replacements that count their calls and pass each call on unchanged through
// their own real-entry variable: "lock inc dword [count]; jmp [variable]".
// They touch no register but the flags and no stack, so they fit a function
// of any signature and calling convention. On AArch64 the same through x16
// and x17 (an exclusive-load loop, "ldr x16, [variable]; br x16"), which
// every call may find changed, with w0 pushed and popped around it. Each has its own address, count
// and variable, so that any number of entries can be diverted at once and
// the library can tell them apart. Built at run time in pages made
// execute-read after writing, with the counts and variables in read-write
// pages of the same allocation (in reach of a 32-bit displacement on x64).
#include <windows.h>

#include <cstddef>

class CountingThunks {
 public:
  explicit CountingThunks(std::size_t count);
  ~CountingThunks();
  CountingThunks(const CountingThunks&) = delete;
  CountingThunks& operator=(const CountingThunks&) = delete;

  bool Ok() const { return base_ != nullptr; }
  std::size_t Size() const { return count_; }
  PVOID Replacement(std::size_t i) const;
  PVOID* Variable(std::size_t i) const;
  LONG Calls(std::size_t i) const;
  void ResetCalls(std::size_t i) const;

 private:
  std::size_t count_ = 0;
  unsigned char* base_ = nullptr;
  std::size_t codeBytes_ = 0;
};

#pragma once
// The few functions of LLVM's stable C interface that the decoders' harnesses
// check against (x86/ and arm64/decode_fuzz.cpp); the library comes with
// clang itself.
#include <cstddef>
#include <cstdint>

extern "C" {
using LLVMDisasmContextRef = void*;
LLVMDisasmContextRef LLVMCreateDisasm(const char* triple, void* info, int tagType,
                                      void* getOpInfo, void* symbolLookUp);
LLVMDisasmContextRef LLVMCreateDisasmCPUFeatures(const char* triple, const char* cpu,
                                                 const char* features, void* info, int tagType,
                                                 void* getOpInfo, void* symbolLookUp);
std::size_t LLVMDisasmInstruction(LLVMDisasmContextRef context, std::uint8_t* bytes,
                                  std::uint64_t size, std::uint64_t pc, char* text,
                                  std::size_t textSize);
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86TargetMC();
void LLVMInitializeX86Disassembler();
void LLVMInitializeAArch64TargetInfo();
void LLVMInitializeAArch64TargetMC();
void LLVMInitializeAArch64Disassembler();
}

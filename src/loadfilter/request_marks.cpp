#include "loadfilter/request_marks.h"
#include "loadfilter/load_request.h"
#include "loadfilter/load_path_section.h"
#include "loadfilter/thread_slot.h"

#include <atomic>
#include <cstdint>
#include <cwchar>

namespace request_mark_detail {
std::atomic<DWORD> markSlot{kNoSlot};
CodeRange systemCode[3];
}  // namespace request_mark_detail

using namespace request_mark_detail;

namespace {

void SetRange(CodeRange& range, HMODULE module) noexcept {
  if (module == nullptr) return;
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  range.begin.store(base, std::memory_order_relaxed);
  range.end.store(base + nt->OptionalHeader.SizeOfImage, std::memory_order_relaxed);
}

}  // namespace

void PrepareRequestMarks() noexcept {
  if (markSlot.load(std::memory_order_relaxed) != kNoSlot) return;
  // What the first replacement of a request reads before any set: the keys
  // of the process's lists, read before this.
  PrepareLoadDecisions();
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&PrepareRequestMarks), &self);
  SetRange(systemCode[0], GetModuleHandleW(L"Kernelbase.dll"));
  SetRange(systemCode[1], GetModuleHandleW(L"kernel32.dll"));
  SetRange(systemCode[2], self);
  const DWORD slot = AllocateThreadSlot();
  if (slot == kNoSlot) return;
  // Threads that exist already have this slot at null, as TlsAlloc leaves it.
  markSlot.store(slot, std::memory_order_release);
}

QORN_LOAD_PATH bool SameRequest(const RequestMark& mark, const wchar_t* name,
                                const void* caller) noexcept {
  if (!CalledFromSystemCode(caller)) return false;
  if (mark.wide && mark.text == name) return true;
  // An ANSI request reaches the UTF-16 entry as the system's own copy.
  if (mark.wide || mark.decided == nullptr || name == nullptr) return false;
  return std::wcscmp(mark.decided, name) == 0;
}

QORN_LOAD_PATH bool SameRequest(const RequestMark& mark, const char* name,
                                const void* caller) noexcept {
  return !mark.wide && mark.text == name && CalledFromSystemCode(caller);
}

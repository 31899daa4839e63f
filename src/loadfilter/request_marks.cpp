#include "loadfilter/request_marks.h"
#include "loadfilter/load_path_section.h"
#include "loadfilter/thread_slot.h"

#include <atomic>
#include <cstdint>
#include <cwchar>

namespace {

constexpr DWORD kNoSlot = TLS_OUT_OF_INDEXES;
std::atomic<DWORD> markSlot{kNoSlot};

struct CodeRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
// This module (its calls of the real entry points), kernel32, Kernelbase.
CodeRange systemCode[3];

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
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&PrepareRequestMarks), &self);
  SetRange(systemCode[0], self);
  SetRange(systemCode[1], GetModuleHandleW(L"kernel32.dll"));
  SetRange(systemCode[2], GetModuleHandleW(L"Kernelbase.dll"));
  const DWORD slot = AllocateThreadSlot();
  if (slot == kNoSlot) return;
  // Threads that exist already have this slot at null, as TlsAlloc leaves it.
  markSlot.store(slot, std::memory_order_release);
}

QORN_LOAD_PATH const RequestMark* CurrentRequestMark() noexcept {
  const DWORD slot = markSlot.load(std::memory_order_acquire);
  if (slot == kNoSlot) return nullptr;
  return static_cast<const RequestMark*>(ReadThreadSlot(slot));
}

namespace {

bool CalledFromSystemCode(const void* caller) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(caller);
  for (const CodeRange& range : systemCode) {
    if (address >= range.begin.load(std::memory_order_relaxed) &&
        address < range.end.load(std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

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

QORN_LOAD_PATH MarkScope::MarkScope(const RequestMark* mark) noexcept {
  const DWORD slot = markSlot.load(std::memory_order_acquire);
  if (slot == kNoSlot) return;
  void*& held = ThreadSlot(slot);
  previous_ = held;
  held = const_cast<RequestMark*>(mark);
  active_ = true;
}

QORN_LOAD_PATH MarkScope::~MarkScope() {
  if (!active_) return;
  ThreadSlot(markSlot.load(std::memory_order_relaxed)) = previous_;
}

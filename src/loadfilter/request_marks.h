#pragma once
// One decision per request through the module's own nesting. A replacement
// that has decided a request and passes it on unchanged leaves a mark for
// its thread while the real entry point runs; the system's code behind that
// entry point reaches the next diverted entry point with the same request,
// and that replacement finds the mark and does not decide it again.
//
// What makes it the same request: the mark is the innermost one of the
// thread; the inner replacement was called from the system's loader code
// (kernel32, Kernelbase) or from this module's call of a real entry point,
// never from a DLL's own code such as a DllMain run by the load under way;
// and its name is the text passed on (the same pointer, or for an ANSI
// request the same UTF-16 text that the outer replacement decided). A
// redirected request leaves no mark, so its path is decided afresh.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "loadfilter/load_path_section.h"
#include "loadfilter/thread_slot.h"
#include "settings/name_hash.h"

struct RequestMark {
  const void* text = nullptr;        // the name as passed on
  bool wide = false;                 // `text` is UTF-16
  const wchar_t* decided = nullptr;  // the UTF-16 text the questions read
  NameKey key;                       // points into the outer frame
  bool rasadhlpTaken = false;        // the LoadLibraryExW step is done
  // The loader has mapped an image while the mark stood (the image-mapping
  // step): the first is the request's own file, the later ones its imports.
  mutable bool imageMapped = false;
};

// At start-up, after the settings and before any diversion: the thread-local
// slot (only one of the slots every thread has from its start, so that
// setting it never allocates), the code ranges that count as the system's,
// and the filter of the settings' listed keys (PrepareLoadDecisions). Without a
// slot nothing is marked and every request is decided in full.
void PrepareRequestMarks() noexcept;

namespace request_mark_detail {
inline constexpr DWORD kNoSlot = TLS_OUT_OF_INDEXES;
extern QORN_LOAD_PATH_DATA std::atomic<DWORD> markSlot;
struct CodeRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
// Kernelbase, kernel32, this module (its calls of the real entry points):
// in the order a passed-on request's callers are found in.
extern QORN_LOAD_PATH_DATA CodeRange systemCode[3];
}  // namespace request_mark_detail

// The thread's innermost mark, or null. Inline: every replacement reads it
// first.
inline const RequestMark* CurrentRequestMark() noexcept {
  const DWORD slot = request_mark_detail::markSlot.load(std::memory_order_acquire);
  if (slot == request_mark_detail::kNoSlot) return nullptr;
  return static_cast<const RequestMark*>(ReadThreadSlot(slot));
}

inline bool CalledFromSystemCode(const void* caller) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(caller);
  for (const request_mark_detail::CodeRange& range : request_mark_detail::systemCode) {
    const std::uintptr_t begin = range.begin.load(std::memory_order_relaxed);
    if (address - begin < range.end.load(std::memory_order_relaxed) - begin) return true;
  }
  return false;
}

bool SameRequest(const RequestMark& mark, const wchar_t* name, const void* caller) noexcept;
bool SameRequest(const RequestMark& mark, const char* name, const void* caller) noexcept;

// The common case of a replacement that the system's code reaches with a
// request decided already: the thread's mark describes this very text, in
// this form, with nothing left to ask (`kExW`: the rasadhlp.dll step taken
// too). The replacement then passes the text on as it stands, with no mark
// of its own. An ANSI request reaches a UTF-16 entry as the system's own
// copy of its text, recognised by its units: at the entry that receives it
// and at any behind that one alike.
template <bool kExW, typename Char>
inline bool PassesOnUnderMark(const RequestMark* mark, const Char* name,
                              const void* caller) noexcept {
  if (mark == nullptr || (kExW && !mark->rasadhlpTaken)) return false;
  if constexpr (sizeof(Char) == 1) {
    return !mark->wide && mark->text == name && CalledFromSystemCode(caller);
  } else {
    if (mark->wide) return mark->text == name && CalledFromSystemCode(caller);
    if (mark->decided == nullptr || name == nullptr || !CalledFromSystemCode(caller)) return false;
    const wchar_t* decided = mark->decided;
    for (;; ++decided, ++name) {
      if (*decided != *name) return false;
      if (*name == L'\0') return true;
    }
  }
}

// Installs a mark (or no mark) for the thread while it lives, and puts the
// one before it back. Inline: the replacement that decides a request sets
// one around its call of the real entry.
class MarkScope {
 public:
  explicit MarkScope(const RequestMark* mark) noexcept
      : slot_(request_mark_detail::markSlot.load(std::memory_order_acquire)) {
    if (slot_ == request_mark_detail::kNoSlot) return;
    void*& held = ThreadSlot(slot_);
    previous_ = held;
    held = const_cast<RequestMark*>(mark);
  }
  ~MarkScope() {
    if (slot_ != request_mark_detail::kNoSlot) ThreadSlot(slot_) = previous_;
  }
  MarkScope(const MarkScope&) = delete;
  MarkScope& operator=(const MarkScope&) = delete;

 private:
  DWORD slot_;
  void* previous_ = nullptr;
};

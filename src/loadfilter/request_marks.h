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

// At start-up, before any diversion: the thread-local slot (only one of the
// slots every thread has from its start, so that setting it never
// allocates) and the code ranges that count as the system's. Without a slot
// nothing is marked and every request is decided in full.
void PrepareRequestMarks() noexcept;

// The thread's innermost mark, or null.
const RequestMark* CurrentRequestMark() noexcept;

bool SameRequest(const RequestMark& mark, const wchar_t* name, const void* caller) noexcept;
bool SameRequest(const RequestMark& mark, const char* name, const void* caller) noexcept;

// Installs a mark (or no mark) for the thread while it lives, and puts the
// one before it back.
class MarkScope {
 public:
  explicit MarkScope(const RequestMark* mark) noexcept;
  ~MarkScope();
  MarkScope(const MarkScope&) = delete;
  MarkScope& operator=(const MarkScope&) = delete;

 private:
  void* previous_ = nullptr;
  bool active_ = false;
};

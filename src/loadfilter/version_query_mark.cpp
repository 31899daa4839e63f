#include "loadfilter/version_query_mark.h"

#include "loadfilter/load_path_section.h"

namespace version_query_detail {
std::atomic<DWORD> querySlot{kNoSlot};
std::atomic<long> runningQueries{0};

QORN_LOAD_PATH __attribute__((noinline)) bool ThisThreadMarked() noexcept {
  const DWORD slot = querySlot.load(std::memory_order_relaxed);
  return slot == kNoSlot || ReadThreadSlot(slot) != nullptr;
}
}  // namespace version_query_detail

using namespace version_query_detail;

void PrepareVersionQueryMarks() noexcept {
  if (querySlot.load(std::memory_order_relaxed) != kNoSlot) return;
  const DWORD slot = AllocateThreadSlot();
  if (slot == kNoSlot) return;
  querySlot.store(slot, std::memory_order_release);
}

// The slot index is read once, so that a slot prepared while a query runs
// never leaves that query's count unbalanced. The thread counts itself in
// before it marks its slot and out after it clears it: its own reads, in its
// own order, find the count above zero whenever its slot is marked.
VersionQueryMark::VersionQueryMark() noexcept : slot_(querySlot.load(std::memory_order_acquire)) {
  runningQueries.fetch_add(1, std::memory_order_relaxed);
  if (slot_ == kNoSlot) return;
  void*& count = ThreadSlot(slot_);
  count = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(count) + 1);
}

VersionQueryMark::~VersionQueryMark() {
  if (slot_ != kNoSlot) {
    void*& count = ThreadSlot(slot_);
    count = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(count) - 1);
  }
  runningQueries.fetch_sub(1, std::memory_order_relaxed);
}

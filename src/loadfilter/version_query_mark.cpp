#include "loadfilter/version_query_mark.h"

namespace version_query_detail {
std::atomic<DWORD> querySlot{kNoSlot};
std::atomic<long> sharedQueries{0};
}  // namespace version_query_detail

using namespace version_query_detail;

void PrepareVersionQueryMarks() noexcept {
  if (querySlot.load(std::memory_order_relaxed) != kNoSlot) return;
  const DWORD slot = AllocateThreadSlot();
  if (slot == kNoSlot) return;
  querySlot.store(slot, std::memory_order_release);
}

// The slot index is read once, so that a slot prepared while a query runs
// never leaves that query's count unbalanced.
VersionQueryMark::VersionQueryMark() noexcept : slot_(querySlot.load(std::memory_order_acquire)) {
  if (slot_ == kNoSlot) {
    sharedQueries.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  void*& count = ThreadSlot(slot_);
  count = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(count) + 1);
}

VersionQueryMark::~VersionQueryMark() {
  if (slot_ == kNoSlot) {
    sharedQueries.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  void*& count = ThreadSlot(slot_);
  count = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(count) - 1);
}

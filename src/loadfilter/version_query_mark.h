#pragma once
// "This thread is reading a file version." The version functions load and
// map files of their own while a name-and-version pattern is tested (the
// version library on first use, the file itself as data), and filtering
// those would re-enter the pattern test. So the loads and views of a thread
// that is reading a version pass undecided; every other thread's are decided
// as always, whatever the querying thread does meanwhile.
//
// The mark is a count in a thread-local slot of the thread's own block,
// allocated once at start-up: a query sets its own thread's count and puts
// it back when it ends, with no allocation and no lock, on threads that
// existed before the module was loaded as on later ones. Nested queries on
// one thread count up and down; queries on other threads touch only their
// own slot. Beside it, one process-wide count of the queries running: while
// it is zero, as it nearly always is, the question costs the one relaxed
// load it cost when the mark was a process-wide flag. A querying thread
// counts itself in before its own loads, so it always finds the count
// above zero and reads its slot; another thread that finds it above zero
// reads its own slot and finds itself unmarked.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "loadfilter/load_path_section.h"
#include "loadfilter/thread_slot.h"

// At start-up, before any diversion. Without a slot of the thread's block the
// mark falls back to the process-wide count alone: loads pass undecided on
// every thread while any query runs, as the only way left to keep a query
// from re-entering itself.
void PrepareVersionQueryMarks() noexcept;

namespace version_query_detail {
inline constexpr DWORD kNoSlot = TLS_OUT_OF_INDEXES;
extern QORN_LOAD_PATH_DATA std::atomic<DWORD> querySlot;
extern QORN_LOAD_PATH_DATA std::atomic<long> runningQueries;
// Out of line: only a request made while some query runs asks it.
bool ThisThreadMarked() noexcept;
}  // namespace version_query_detail

// Is this thread reading a file version? What every load decision and every
// image view asks first.
inline bool VersionQueryOnThisThread() noexcept {
  using namespace version_query_detail;
  return runningQueries.load(std::memory_order_relaxed) != 0 && ThisThreadMarked();
}

// Marks the thread while it lives, an exception's unwinding included.
class VersionQueryMark {
 public:
  VersionQueryMark() noexcept;
  ~VersionQueryMark();
  VersionQueryMark(const VersionQueryMark&) = delete;
  VersionQueryMark& operator=(const VersionQueryMark&) = delete;

 private:
  DWORD slot_;
};

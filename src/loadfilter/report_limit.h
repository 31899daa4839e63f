#pragma once
// A bound on the load filter's reports: a process that repeats a refused
// request in a loop must not flood the debugger channel, and counting the
// names must not grow without bound. No header of the platform here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::uint32_t kReportsPerName = 16;

enum class ReportVerdict { report, reportSuppression, silent };

// Counts reports per distinct name in a fixed table, from any thread, with
// no lock and no allocation: a slot is claimed by one compare-and-swap of the
// name's hash. Names that find no free slot share one count, so that once
// the table is full they are bounded together.
class ReportLimiter {
 public:
  static constexpr std::size_t kSlots = 128;

  // The verdict for one more report of `name`: the first kReportsPerName are
  // reported, the next one says that further ones are suppressed, the rest
  // are silent.
  ReportVerdict Count(std::string_view name) noexcept;

 private:
  static ReportVerdict Take(std::atomic<std::uint32_t>& count) noexcept;

  std::atomic<std::uint64_t> hashes_[kSlots] = {};
  std::atomic<std::uint32_t> counts_[kSlots] = {};
  std::atomic<std::uint32_t> shared_{0};
};

// Never 0, the mark of a free slot.
std::uint64_t ReportNameHash(std::string_view name) noexcept;

#include "loadfilter/report_limit.h"

std::uint64_t ReportNameHash(std::string_view name) noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash == 0 ? 1 : hash;
}

ReportVerdict ReportLimiter::Take(std::atomic<std::uint32_t>& count) noexcept {
  // Saturates one past the suppression line, so that a count never wraps
  // round to reporting again however long the process loops.
  std::uint32_t seen = count.load(std::memory_order_relaxed);
  do {
    if (seen > kReportsPerName) return ReportVerdict::silent;
  } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return seen < kReportsPerName ? ReportVerdict::report : ReportVerdict::reportSuppression;
}

ReportVerdict ReportLimiter::Count(std::string_view name) noexcept {
  const std::uint64_t hash = ReportNameHash(name);
  std::size_t slot = static_cast<std::size_t>(hash % kSlots);
  for (std::size_t probes = 0; probes < kSlots; ++probes, slot = (slot + 1) % kSlots) {
    std::uint64_t held = hashes_[slot].load(std::memory_order_relaxed);
    if (held == 0 &&
        !hashes_[slot].compare_exchange_strong(held, hash, std::memory_order_relaxed)) {
      // Another thread claimed it first: `held` is now its name's hash.
    }
    if (held == 0 || held == hash) return Take(counts_[slot]);
  }
  return Take(shared_);
}

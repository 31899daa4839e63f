// FileChecksum of a 64 MiB file against a plain read of the same bytes
// through the same kind of mapping: what the sum costs beyond opening,
// mapping and touching every page, which it cannot avoid.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "pluginhost/file_checksum.h"

namespace {

// A multiple of both the 1 MiB write chunk and the 4-byte word, so the file comes out at exactly
// this size and the word loop leaves no tail bytes unread.
constexpr std::size_t kFileBytes = 64u << 20;

bool WriteTestFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<std::uint32_t> chunk(1 << 18);
  // The xorshift state must start nonzero, since zero would map to itself and fill the file with
  // zeros. It carries on from chunk to chunk, so the chunks differ.
  std::uint32_t x = 0x12345678;
  bool ok = true;
  for (std::size_t written = 0; ok && written < kFileBytes;
       written += chunk.size() * sizeof chunk[0]) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      w = x;
    }
    DWORD n = 0;
    // A short write counts as failure too, and ends the loop through `ok`.
    ok = WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size() * sizeof chunk[0]), &n,
                   nullptr) &&
         n == chunk.size() * sizeof chunk[0];
  }
  CloseHandle(file);
  return ok;
}

// Opens and maps as FileChecksum does, and reads every word once.
std::uint32_t PlainMappedRead(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::uint32_t acc = 0;
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping) {
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
      const auto* p = static_cast<const unsigned char*>(view);
      // Up to three trailing bytes would be skipped for a size that is not a multiple of four.
      const std::size_t words = static_cast<std::size_t>(size.QuadPart) / 4;
      for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        // Folding each word into the returned value keeps the reads from being optimised away.
        acc ^= w;
      }
      UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
  }
  CloseHandle(file);
  return acc;
}

}  // namespace

int main() {
  wchar_t dir[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, dir)) return 0;
  const std::wstring path = std::wstring(dir) + L"qorn_bench_checksum.bin";
  if (!WriteTestFile(path)) {
    bench::Note("checksum: cannot write the 64 MiB test file");
    return 0;
  }
  // Volatile, so that the results of both sides count as used.
  volatile std::uint32_t sink = 0;
  // 31 samples of one call each, after two unrecorded warm-up rounds that also bring the file's
  // pages into memory.
  const bench::Samples s = bench::Alternate([&] { sink = FileChecksum(path); },
                                            [&] { sink = PlainMappedRead(path); }, 31, 1, 2);
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  bench::Figure f;
  f.group = 5;
  f.name = "FileChecksum throughput, 64 MiB file";
  f.target = 0.9;
  f.sense = "at_least";
  f.baseline = "plain read of the same mapped bytes";
  f.unit = "MiB/s";
  // Times become rates before pairing, so a higher ratio is better: 10 ms for 64 MiB gives 6400
  // MiB/s, and 8 ms gives 8000, a ratio of 0.8 that misses the 0.9 target.
  bench::Report(f, bench::PairOf(bench::PerSecond(s.candidate, mib),
                                 bench::PerSecond(s.baseline, mib)));
  DeleteFileW(path.c_str());
  return 0;
}

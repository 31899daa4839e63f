#include "pluginhost/file_checksum.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "pluginhost/checksum_sum.h"
#include "pluginhost/win_handles.h"

std::uint32_t FileChecksum(const std::wstring& path) {
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return 0;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0) return 0;
  // A file larger than the address space cannot be mapped whole.
  if (static_cast<unsigned long long>(size.QuadPart) > std::numeric_limits<std::size_t>::max()) {
    return 0;
  }
  OwnedHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return 0;
  OwnedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view.get()) return 0;
  return ChecksumOfBytes(std::span<const unsigned char>(
      view.get(), static_cast<std::size_t>(size.QuadPart)));
}

#pragma once
// The checksum a plug-in file must match, read through a read-only mapping of
// the whole file in one pass.
#include <cstdint>
#include <string>

// 0 when the file cannot be opened, is empty, cannot be mapped or is shorter
// than 4 bytes.
std::uint32_t FileChecksum(const std::wstring& path);

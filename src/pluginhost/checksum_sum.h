#pragma once
// The plug-in file checksum as a function of the file's bytes: a plain sum of
// little-endian 32-bit words. It guards against a changed or truncated file,
// not against someone who means to forge one.
#include <cstdint>
#include <span>

// Sum modulo 2^32 of the whole words, plus the 1 to 3 trailing bytes as a
// zero-extended word. Fewer than 4 bytes give 0.
std::uint32_t ChecksumOfBytes(std::span<const unsigned char> bytes) noexcept;

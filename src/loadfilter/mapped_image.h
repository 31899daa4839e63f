#pragma once
// What the load filter reads from a DLL mapped as an image: the name its
// export directory gives and the file version of its version resource. The
// view is laid out as the loader maps it (an address relative to the image
// is an offset into the view), and its bytes can be anything: every offset
// is checked against the view and against the section that holds it before
// it is read. No header of the platform here, so this also builds natively.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Longest export-directory name that is read; a longer one counts as none.
inline constexpr std::size_t kMaxExportNameBytes = 260;

struct MappedImageFacts {
  bool headersValid = false;  // "MZ", "PE\0\0" and an optional header of PE32 or PE32+
  // The export directory's name as the image spells it (no NUL), pointing
  // into the view; empty when there is none or it cannot be read.
  std::string_view exportName;
  // The fixed file information of the version resource ("\" of the version
  // functions): present only when its two file-version words can be read.
  bool hasVersion = false;
  std::uint32_t fileVersionMS = 0;
  std::uint32_t fileVersionLS = 0;
};

// Only bytes inside the headers or inside a section that the image marks
// readable are read: the loader maps each section with its own protection,
// and a read of a section without read access would fault. Such a section
// makes the whole pages it touches unreadable, whatever other section claims
// them. The headers are SizeOfHeaders rounded up to a page (at least one),
// ended by the lowest section and by the view; headers whose section table
// reaches past that end are not valid. The resource walk has three levels
// and visits at most 17 entries of each, so a crafted image costs at most
// some sixty checks, each over its section table.
// `withVersion` false leaves the resources unread (and `hasVersion` false):
// most decisions never need the version, and its pages stay untouched.
MappedImageFacts ReadMappedImage(std::span<const unsigned char> view,
                                 bool withVersion = true) noexcept;

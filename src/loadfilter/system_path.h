#pragma once
// The path inside the system directory that replaces a requested name. Pure,
// for both text forms; no header of the platform here, so this also builds
// natively.
#include <cstddef>
#include <string>
#include <string_view>

// `out` becomes `directory` + "\" + the requested file-name part (the text
// after the last "\" or "/", letter case and extension kept), or empty when
// there is no directory, when the request already lies inside it (compared
// unit for unit, letter case significant), or when the joined text would need
// `limit` units or more with its terminating NUL: a longer path is not
// redirected at all rather than cut.
template <typename Char>
void JoinSystemPath(std::basic_string_view<Char> directory, std::basic_string_view<Char> name,
                    std::size_t limit, std::basic_string<Char>& out) {
  if (directory.empty() || name.starts_with(directory)) {
    out.clear();
    return;
  }
  std::size_t fileStart = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == Char('\\') || name[i] == Char('/')) fileStart = i + 1;
  }
  const std::basic_string_view<Char> file = name.substr(fileStart);
  if (directory.size() + 1 + file.size() >= limit) {
    out.clear();
    return;
  }
  out.reserve(directory.size() + 1 + file.size());
  out.assign(directory);
  out.push_back(static_cast<Char>('\\'));
  out.append(file);
}

// The load path's form: the joined text (NUL-terminated) into `out`, which
// holds `limit` units; its length, or 0 where JoinSystemPath gives empty.
// `file` is the file-name part to join when the caller has one of its own
// (the long form of a short name); otherwise the requested name's.
template <typename Char>
std::size_t JoinSystemPathInto(std::basic_string_view<Char> directory,
                               std::basic_string_view<Char> name, std::size_t limit, Char* out,
                               const std::basic_string_view<Char>* file = nullptr) noexcept {
  if (directory.empty() || name.starts_with(directory)) return 0;
  std::basic_string_view<Char> part;
  if (file != nullptr) {
    part = *file;
  } else {
    std::size_t fileStart = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == Char('\\') || name[i] == Char('/')) fileStart = i + 1;
    }
    part = name.substr(fileStart);
  }
  if (directory.size() + 1 + part.size() >= limit) return 0;
  std::size_t at = 0;
  for (Char unit : directory) out[at++] = unit;
  out[at++] = static_cast<Char>('\\');
  for (Char unit : part) out[at++] = unit;
  out[at] = Char(0);
  return at;
}

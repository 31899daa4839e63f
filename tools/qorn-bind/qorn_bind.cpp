// qorn-bind: writes a copy of an executable that imports qorn.dll, so that
// the module is attached before the program's own code runs, the way the
// suite's own executables are built; --check tells whether a file is bound.
//
// Exit codes: 0 written (or, with --check, bound), 1 refused, not bound or a
// file failure, 2 bad arguments.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/console_text.h"
#include "qorn-bind/pe_bind.h"
#include "qorn-bind/pe_image.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadArguments = 2;

const wchar_t kUsage[] =
    L"usage: qorn-bind IN OUT        write OUT, a copy of the executable IN that\n"
    L"                               imports qorn.dll; IN is left unchanged\n"
    L"       qorn-bind --check FILE  say whether FILE imports qorn.dll\n";

// Texts of the core are ASCII, names from a file are bytes: one unit each.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::optional<std::vector<std::uint8_t>> ReadWhole(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    bytes.insert(bytes.end(), block, block + got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return bytes;
}

bool WriteWhole(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

int Check(const std::wstring& path) {
  const auto bytes = ReadWhole(path);
  if (!bytes) {
    Err(L"qorn-bind: cannot read " + path + L"\n");
    return kFailed;
  }
  const qornbind::ReadResult read = qornbind::ReadPe(*bytes);
  if (!read.ok) {
    Out(path + L": not bound: not a PE image the binder can read: " + Widen(read.error) + L"\n");
    return kFailed;
  }
  const qornbind::BoundState state = qornbind::CheckBound(read.image);
  if (!state.bound) {
    Out(path + L": not bound (" + Widen(qornbind::MachineName(read.image.machine)) +
        L", no import of qorn.dll)\n");
    return kFailed;
  }
  std::wstring functions;
  for (const std::string& f : state.functions) {
    functions += (functions.empty() ? L"" : L", ") + Widen(f);
  }
  Out(path + L": bound (" + Widen(qornbind::MachineName(read.image.machine)) +
      L", imports " + functions + L" from qorn.dll)\n");
  return kDone;
}

int Bind(const std::wstring& in, const std::wstring& out) {
  const auto bytes = ReadWhole(in);
  if (!bytes) {
    Err(L"qorn-bind: cannot read " + in + L"\n");
    return kFailed;
  }
  const qornbind::BindResult result = qornbind::BindImage(*bytes);
  if (result.refusal != qornbind::Refusal::kNone) {
    Err(L"qorn-bind: refused " + in + L": " + Widen(result.message) + L"\n");
    return kFailed;
  }
  if (!WriteWhole(out, result.file)) {
    Err(L"qorn-bind: cannot write " + out + L"\n");
    return kFailed;
  }
  Out(L"bound: " + out + L" imports qorn.dll\n");
  for (const std::string& d : result.dropped) Out(L"dropped: " + Widen(d) + L"\n");
  for (const std::string& n : result.notes) Out(L"changed: " + Widen(n) + L"\n");
  return kDone;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == L"--check") return Check(args[1]);
  if (args.size() == 2 && !args[0].starts_with(L"--") && !args[1].starts_with(L"--")) {
    return Bind(args[0], args[1]);
  }
  Err(kUsage);
  return kBadArguments;
}

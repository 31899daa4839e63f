// Functions of several system DLLs called with fixed arguments before they are
// diverted, while every one of them is diverted to a counting replacement at
// once, and after they are all detached: each call while diverted reaches the
// replacement (its count goes up) and gives the same result as before and after.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <rpc.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "counting_thunks.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"
#include "one_step_transaction.h"

namespace {

using Result = std::uint64_t;
using Invoke = Result (*)(FARPROC f);

// FNV-1a over bytes, so that a result held in a buffer compares as one number.
Result Hash(const void* data, std::size_t size, Result seed = 1469598103934665603ull) {
  // The seed parameter lets a caller fold a return value or an earlier hash into the same number.
  // Bytes are read as unsigned, so values above 0x7F are not sign-extended into the upper bits.
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ p[i]) * 1099511628211ull;
  return seed;
}

// F must spell out the export's exact signature and calling convention, since nothing checks it
// and on x86 a wrong convention unbalances the stack. The step through void* keeps compilers from
// warning about a cast between unlike function types.
template <typename F>
F As(FARPROC f) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(f));
}

// One table row. The wrapper in invoke must fit the export's signature and return the same number
// on each call, give or take tolerance.
struct Case {
  const wchar_t* dll;
  const char* name;
  Invoke invoke;
  Result tolerance = 0;  // how far two results may lie apart (a tick count)
};

// 26 characters without the terminator; CharUpperBuffer passes that length as a literal, so the
// two must change together.
const wchar_t kText[] = L"Qorn Sweep: Diverted Calls";
const char kNarrow[] = "Qorn Sweep: Diverted Calls";
// CompareMemory and CrtMemcmp hold arrays that match the start of these bytes up to a chosen
// place, so a change here moves their results.
const std::uint8_t kBytes[] = {0x00, 0x11, 0x7F, 0x80, 0xC3, 0xCC, 0xE9, 0xFF, 0x42, 0x10};

Result WideLength(FARPROC f) { return As<int(WINAPI*)(LPCWSTR)>(f)(kText); }
Result NarrowLength(FARPROC f) { return As<int(WINAPI*)(LPCSTR)>(f)(kNarrow); }
Result CrtWideLength(FARPROC f) { return As<size_t(__cdecl*)(const wchar_t*)>(f)(kText); }
Result CrtNarrowLength(FARPROC f) { return As<size_t(__cdecl*)(const char*)>(f)(kNarrow); }
Result WideCompareI(FARPROC f) {
  // Adding 8 keeps each comparison positive in a hex digit of its own. A case-blind function
  // returning 0, -1 and 1 gives 0x879. A case-sensitive one such as lstrcmpW only changes the
  // first digit, so it can share this wrapper.
  auto cmp = As<int(WINAPI*)(LPCWSTR, LPCWSTR)>(f);
  return static_cast<Result>((cmp(L"Alpha", L"ALPHA") + 8) * 256 + (cmp(L"alpha", L"beta") + 8) * 16 +
                             cmp(L"gamma", L"Beta") + 8);
}
Result NarrowCompareI(FARPROC f) {
  auto cmp = As<int(WINAPI*)(LPCSTR, LPCSTR)>(f);
  return static_cast<Result>((cmp("Alpha", "ALPHA") + 8) * 256 + (cmp("alpha", "beta") + 8) * 16 +
                             cmp("gamma", "Beta") + 8);
}
Result CrtWideCompareI(FARPROC f) {
  auto cmp = As<int(__cdecl*)(const wchar_t*, const wchar_t*)>(f);
  // The C runtime promises only the sign of a comparison, so the sign is taken instead of the
  // value. Equal strings give 0 + 2, and with the second test true the result is 2 * 16 + 1 = 33.
  return static_cast<Result>(((cmp(L"Alpha", L"ALPHA") > 0) - (cmp(L"Alpha", L"ALPHA") < 0) + 2) * 16 +
                             (cmp(L"alpha", L"beta") < 0));
}
Result CrtNarrowCompare(FARPROC f) {
  auto cmp = As<int(__cdecl*)(const char*, const char*)>(f);
  // One bit for each comparison. The inputs differ in no letter's case, so strcmp and _stricmp
  // both give 4 + 2 + 1 = 7.
  return static_cast<Result>((cmp("Alpha", "Alpha") == 0) * 4 + (cmp("alpha", "beta") < 0) * 2 +
                             (cmp("gamma", "beta") > 0));
}
// Only the low 32 bits of the return register are kept, so this fits exports returning DWORD, UINT
// or BOOL; those returning a pointer or handle go through PointerNoArguments. The thread id stays
// equal because the test makes its calls on one thread.
Result NoArguments(FARPROC f) { return As<DWORD(WINAPI*)()>(f)(); }
Result PointerNoArguments(FARPROC f) {
  return reinterpret_cast<std::uintptr_t>(As<void*(WINAPI*)()>(f)());
}
Result EnvironmentRead(FARPROC f) {
  wchar_t buffer[MAX_PATH] = {};
  // The test sets this variable before its first round. The whole zeroed buffer is hashed, so a
  // stray write behind the terminator would show too, and the returned length goes in as the seed.
  const DWORD n = As<DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD)>(f)(L"QORN_SWEEP_VALUE", buffer, MAX_PATH);
  return Hash(buffer, sizeof buffer, n);
}
Result DirectoryRead(FARPROC f) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = As<UINT(WINAPI*)(LPWSTR, UINT)>(f)(buffer, MAX_PATH);
  return Hash(buffer, sizeof buffer, n);
}
// 700 * 9 / 4 = 1575 with nothing to round.
Result MulDivCall(FARPROC f) { return static_cast<Result>(As<int(WINAPI*)(int, int, int)>(f)(700, 9, 4)); }
Result LastErrorRoundTrip(FARPROC f) {
  // The value is set on this thread just before the call, so the expected result is 1234. It also
  // shows that the detour through the replacement leaves the thread's last error alone.
  SetLastError(1234);
  return As<DWORD(WINAPI*)()>(f)();
}
Result Crc32(FARPROC f) {
  return As<DWORD(WINAPI*)(DWORD, const BYTE*, INT)>(f)(0, kBytes, sizeof kBytes);
}
Result UpcaseChar(FARPROC f) {
  auto up = As<WCHAR(WINAPI*)(WCHAR)>(f);
  // Three 16-bit results side by side: a plain letter, an accented one and a digit without case.
  // Upcasing gives 0x51, 0xC9 and 0x37; the downcasing row leaves the first two as they are.
  return static_cast<Result>(up(L'q')) << 32 | static_cast<Result>(up(0x00E9)) << 16 | up(L'7');
}
Result StatusToError(FARPROC f) {
  return As<ULONG(WINAPI*)(LONG)>(f)(static_cast<LONG>(0xC0000022));
}
Result CompareMemory(FARPROC f) {
  // The sixth byte differs (0x00 against 0xCC), so the count of matching leading bytes is 5.
  const std::uint8_t other[] = {0x00, 0x11, 0x7F, 0x80, 0xC3, 0x00};
  return As<SIZE_T(WINAPI*)(const void*, const void*, SIZE_T)>(f)(kBytes, other, sizeof other);
}
Result Uniform(FARPROC f) {
  ULONG seed = 12345;
  auto uniform = As<ULONG(WINAPI*)(PULONG)>(f);
  // The first call has a statement of its own because both calls update seed, and the operands of
  // | have no fixed order of evaluation. The seed starts afresh on each invocation, so the pair of
  // numbers repeats.
  const ULONG a = uniform(&seed);
  return static_cast<Result>(a) << 32 | uniform(&seed);
}
Result CharUpperValue(FARPROC f) {
  auto up = As<LPWSTR(WINAPI*)(LPWSTR)>(f);
  // When the upper bits of the pointer are zero, these functions take its low word as a single
  // character and return the converted character the same way. So L'k' comes back as 0x4B from
  // CharUpperW and as 0x6B from CharLowerW.
  return reinterpret_cast<std::uintptr_t>(up(reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(L'k'))));
}
Result CharUpperBuffer(FARPROC f) {
  wchar_t buffer[64];
  // This copies 27 wide characters, terminator included, and leaves the rest of buffer
  // uninitialised. The hash below must therefore stop at sizeof kText.
  std::memcpy(buffer, kText, sizeof kText);
  const DWORD n = As<DWORD(WINAPI*)(LPWSTR, DWORD)>(f)(buffer, 26);
  return Hash(buffer, sizeof kText, n);
}
Result IsAlpha(FARPROC f) {
  auto is = As<BOOL(WINAPI*)(WCHAR)>(f);
  return static_cast<Result>((is(L'a') != 0) * 4 + (is(L'5') != 0) * 2 + (is(0x00E9) != 0));
}
Result SystemMetric(FARPROC f) { return static_cast<Result>(As<int(WINAPI*)(int)>(f)(SM_CMOUSEBUTTONS)); }
Result SysColor(FARPROC f) { return As<DWORD(WINAPI*)(int)>(f)(COLOR_WINDOW); }
Result FormatWide(FARPROC f) {
  wchar_t buffer[64] = {};
  // The type must stay variadic and cdecl, as the caller removes the arguments. The text is
  // "42-qorn-beef", so n is 12.
  const int n = As<int(__cdecl*)(LPWSTR, LPCWSTR, ...)>(f)(buffer, L"%d-%s-%x", 42, L"qorn", 0xBEEF);
  return Hash(buffer, sizeof buffer, static_cast<Result>(n));
}
Result FindFileName(FARPROC f) {
  const wchar_t path[] = L"C:\\windows\\system32\\kernel32.dll";
  // The result is an index, not a pointer, because path is a local whose address may differ
  // between calls. The file name starts at 20 and, for PathFindExtensionW, the extension at 28.
  return static_cast<Result>(As<LPCWSTR(WINAPI*)(LPCWSTR)>(f)(path) - path);
}
Result HashDataCall(FARPROC f) {
  BYTE out[16] = {};
  const HRESULT hr = As<HRESULT(WINAPI*)(const BYTE*, DWORD, BYTE*, DWORD)>(f)(kBytes, sizeof kBytes, out, sizeof out);
  return Hash(out, sizeof out, static_cast<Result>(hr));
}
Result StrToIntCall(FARPROC f) { return static_cast<Result>(As<int(WINAPI*)(LPCWSTR)>(f)(L"  -31337x")); }
Result IsRelative(FARPROC f) {
  auto is = As<BOOL(WINAPI*)(LPCWSTR)>(f);
  // The first path is relative and the second is not, so the result is 2.
  return static_cast<Result>((is(L"a\\b") != 0) * 2 + (is(L"C:\\a") != 0));
}
Result CrtAtoi(FARPROC f) { return static_cast<Result>(As<int(__cdecl*)(const char*)>(f)(" 4711z")); }
Result CrtAbs(FARPROC f) { return static_cast<Result>(As<int(__cdecl*)(int)>(f)(-98765)); }
Result CrtToUpper(FARPROC f) {
  auto up = As<int(__cdecl*)(int)>(f);
  return static_cast<Result>(up('q') * 256 + up('Z'));
}
Result CrtStrtoul(FARPROC f) {
  char* end = nullptr;
  const char text[] = "0x7fff0123 rest";
  // Parsing stops at the space, so end - text is 10 and the result is 0x7FFF01230A. The low byte
  // is enough for the offset because the text is only 15 characters long.
  const unsigned long v = As<unsigned long(__cdecl*)(const char*, char**, int)>(f)(text, &end, 16);
  return static_cast<Result>(v) << 8 | static_cast<Result>(end - text);
}
Result CrtMemcmp(FARPROC f) {
  const std::uint8_t other[] = {0x00, 0x11, 0x7F, 0x81};
  return static_cast<Result>(As<int(__cdecl*)(const void*, const void*, size_t)>(f)(kBytes, other, 4) < 0);
}
Result StockObject(FARPROC f) { return reinterpret_cast<std::uintptr_t>(As<HGDIOBJ(WINAPI*)(int)>(f)(WHITE_BRUSH)); }
// GetStockObject is a row of the table as well, so this wrapper's own call to it may also pass
// through a replacement during the diverted round.
Result ObjectType(FARPROC f) { return As<DWORD(WINAPI*)(HGDIOBJ)>(f)(GetStockObject(BLACK_PEN)); }
Result SidLength(FARPROC f) { return As<DWORD(WINAPI*)(UCHAR)>(f)(3); }
Result CloseNullKey(FARPROC f) {
  // No key is opened first; the returned status for this fixed handle value is what gets compared.
  return static_cast<Result>(As<LONG(WINAPI*)(HKEY)>(f)(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234560))));
}
// Swapping two bytes is its own inverse, so ntohs uses this wrapper as well: 0x1234 becomes
// 0x3412.
Result Htons(FARPROC f) { return As<u_short(WINAPI*)(u_short)>(f)(0x1234); }
Result Htonl(FARPROC f) { return As<u_long(WINAPI*)(u_long)>(f)(0x12345678); }
Result InetAddr(FARPROC f) { return As<unsigned long(WINAPI*)(const char*)>(f)("10.20.30.40"); }
Result UuidNil(FARPROC f) {
  UUID nil = {};
  UUID some = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  RPC_STATUS status = 0;
  auto isNil = As<int(RPC_ENTRY*)(UUID*, RPC_STATUS*)>(f);
  // Only the first UUID is nil, so the result is 1 * 2 + 0 = 2.
  return static_cast<Result>(isNil(&nil, &status) * 2 + isNil(&some, &status));
}
Result UuidCompareCall(FARPROC f) {
  UUID a = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  UUID b = {0x12345679, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  RPC_STATUS status = 0;
  // The two differ only in the last digit of the first field. The first sorts lower, so -1 + 8
  // gives 7.
  return static_cast<Result>(As<int(RPC_ENTRY*)(UUID*, UUID*, RPC_STATUS*)>(f)(&a, &b, &status) + 8);
}
Result GuidToString(FARPROC f) {
  const GUID g = {0x0D1E2F3A, 0x4B5C, 0x6D7E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
  wchar_t buffer[40] = {};
  // The count includes the terminator: 38 characters of braces, dashes and digits make 39, which
  // fits the buffer of 40.
  const int n = As<int(WINAPI*)(REFGUID, LPOLESTR, int)>(f)(g, buffer, 40);
  return Hash(buffer, sizeof buffer, static_cast<Result>(n));
}
Result IntFromUShort(FARPROC f) {
  LONG out = 0;
  // 65000 is above the signed 16-bit range, so a wrong sign extension would show as -536. The
  // status goes into the upper half and the value into the lower.
  const HRESULT hr = As<HRESULT(WINAPI*)(USHORT, LONG*)>(f)(65000, &out);
  return static_cast<Result>(static_cast<std::uint32_t>(hr)) << 32 | static_cast<std::uint32_t>(out);
}
Result ByteFromInt(FARPROC f) {
  BYTE out = 0;
  // 300 does not fit a byte, so the failure path is the one compared. The initial 0 in out keeps
  // the low half defined when the call stores nothing.
  const HRESULT hr = As<HRESULT(WINAPI*)(LONG, BYTE*)>(f)(300, &out);
  return static_cast<Result>(static_cast<std::uint32_t>(hr)) << 32 | out;
}
// Floating-point conversions, whose entry code is x87 on x86.
Result DoubleFromInt(FARPROC f) {
  double out = 0;
  const HRESULT hr = As<HRESULT(WINAPI*)(LONG, double*)>(f)(-123456, &out);
  // The bytes of the double are hashed, so results must agree bit for bit, not just compare equal.
  // The cast through 32 bits keeps a failing status from being sign-extended.
  return Hash(&out, sizeof out, static_cast<Result>(static_cast<std::uint32_t>(hr)));
}
Result FloatFromShort(FARPROC f) {
  float out = 0;
  const HRESULT hr = As<HRESULT(WINAPI*)(SHORT, float*)>(f)(-321, &out);
  return Hash(&out, sizeof out, static_cast<Result>(static_cast<std::uint32_t>(hr)));
}
Result DateFromDouble(FARPROC f) {
  double out = 0;
  // On x64 the first argument travels in a floating-point register, which the replacement has to
  // pass on untouched. 45000.25 is exact in binary.
  const HRESULT hr = As<HRESULT(WINAPI*)(double, double*)>(f)(45000.25, &out);
  return Hash(&out, sizeof out, static_cast<Result>(static_cast<std::uint32_t>(hr)));
}
#ifndef _WIN64
// A fastcall function (the argument in ecx), whose entry is bswap.
Result ByteSwap(FARPROC f) { return As<ULONG(__fastcall*)(ULONG)>(f)(0x11223344); }
#endif
Result Base64(FARPROC f) {
  char buffer[64] = {};
  // Holds the buffer's capacity going in and the number of characters coming out, without the
  // terminator. Ten bytes make 16 characters of Base64.
  DWORD length = sizeof buffer;
  const BOOL ok = As<BOOL(WINAPI*)(const BYTE*, DWORD, DWORD, LPSTR, DWORD*)>(f)(
      kBytes, sizeof kBytes, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, buffer, &length);
  return Hash(buffer, sizeof buffer, static_cast<Result>(ok) << 32 | length);
}
Result SplitCommandLine(FARPROC f) {
  int count = 0;
  LPWSTR* argv = As<LPWSTR*(WINAPI*)(LPCWSTR, int*)>(f)(L"one \"two three\" four", &count);
  // The quoted part is one argument, so count is 3. It seeds a hash chained over the text of the
  // arguments; their addresses would differ from call to call.
  Result r = static_cast<Result>(count);
  if (argv != nullptr) {
    for (int i = 0; i < count; ++i) r = Hash(argv[i], std::wcslen(argv[i]) * sizeof(wchar_t), r);
    // The strings lie in the same block as the pointer array, so it is freed once, after the last
    // of them has been hashed.
    LocalFree(argv);
  }
  return r;
}

// Rows may share a wrapper when their signatures agree. The order matters only where rows resolve
// to one entry, since the first of them owns the diversion. The tick count may move by 10000 ms
// between the first round and a later one.
const Case kCases[] = {
    {L"kernel32", "lstrlenW", WideLength},
    {L"kernel32", "lstrlenA", NarrowLength},
    {L"kernel32", "lstrcmpiW", WideCompareI},
    {L"kernel32", "lstrcmpW", WideCompareI},
    {L"kernel32", "lstrcmpiA", NarrowCompareI},
    {L"kernel32", "GetCurrentProcessId", NoArguments},
    {L"kernel32", "GetCurrentThreadId", NoArguments},
    {L"kernel32", "GetTickCount", NoArguments, 10000},
    {L"kernel32", "GetEnvironmentVariableW", EnvironmentRead},
    {L"kernel32", "GetSystemDirectoryW", DirectoryRead},
    {L"kernel32", "GetWindowsDirectoryW", DirectoryRead},
    {L"kernel32", "GetACP", NoArguments},
    {L"kernel32", "GetOEMCP", NoArguments},
    {L"kernel32", "GetVersion", NoArguments},
    {L"kernel32", "GetProcessHeap", PointerNoArguments},
    {L"kernel32", "MulDiv", MulDivCall},
    {L"kernel32", "GetLastError", LastErrorRoundTrip},
    {L"kernelbase", "GetCurrentProcess", PointerNoArguments},
    {L"kernelbase", "IsDebuggerPresent", NoArguments},
    {L"kernelbase", "StrCmpIW", WideCompareI},
    {L"kernelbase", "PathFindFileNameW", FindFileName},
    {L"kernelbase", "GetUserDefaultLCID", NoArguments},
    {L"ntdll", "RtlComputeCrc32", Crc32},
    {L"ntdll", "RtlUpcaseUnicodeChar", UpcaseChar},
    {L"ntdll", "RtlDowncaseUnicodeChar", UpcaseChar},
    {L"ntdll", "RtlNtStatusToDosError", StatusToError},
    {L"ntdll", "RtlCompareMemory", CompareMemory},
    {L"ntdll", "RtlUniform", Uniform},
    {L"ntdll", "wcslen", CrtWideLength},
    {L"ntdll", "strlen", CrtNarrowLength},
    {L"ntdll", "_wcsicmp", CrtWideCompareI},
    {L"ntdll", "RtlGetNtGlobalFlags", NoArguments},
    {L"user32", "CharUpperW", CharUpperValue},
    {L"user32", "CharLowerW", CharUpperValue},
    {L"user32", "CharUpperBuffW", CharUpperBuffer},
    {L"user32", "IsCharAlphaW", IsAlpha},
    {L"user32", "GetSystemMetrics", SystemMetric},
    {L"user32", "GetSysColor", SysColor},
    {L"user32", "wsprintfW", FormatWide},
    {L"shlwapi", "StrCmpIW", WideCompareI},
    {L"shlwapi", "PathFindFileNameW", FindFileName},
    {L"shlwapi", "PathFindExtensionW", FindFileName},
    {L"shlwapi", "HashData", HashDataCall},
    {L"shlwapi", "StrToIntW", StrToIntCall},
    {L"shlwapi", "PathIsRelativeW", IsRelative},
    {L"msvcrt", "strlen", CrtNarrowLength},
    {L"msvcrt", "wcslen", CrtWideLength},
    {L"msvcrt", "_wcsicmp", CrtWideCompareI},
    {L"msvcrt", "strcmp", CrtNarrowCompare},
    {L"msvcrt", "_stricmp", CrtNarrowCompare},
    {L"msvcrt", "atoi", CrtAtoi},
    {L"msvcrt", "abs", CrtAbs},
    {L"msvcrt", "toupper", CrtToUpper},
    {L"msvcrt", "strtoul", CrtStrtoul},
    {L"msvcrt", "memcmp", CrtMemcmp},
    {L"ucrtbase", "strlen", CrtNarrowLength},
    {L"ucrtbase", "wcslen", CrtWideLength},
    {L"ucrtbase", "_wcsicmp", CrtWideCompareI},
    {L"ucrtbase", "atoi", CrtAtoi},
    {L"ucrtbase", "abs", CrtAbs},
    {L"ucrtbase", "toupper", CrtToUpper},
    {L"gdi32", "GetStockObject", StockObject},
    {L"gdi32", "GetObjectType", ObjectType},
    {L"advapi32", "GetSidLengthRequired", SidLength},
    {L"advapi32", "RegCloseKey", CloseNullKey},
    {L"ws2_32", "htons", Htons},
    {L"ws2_32", "htonl", Htonl},
    {L"ws2_32", "ntohs", Htons},
    {L"ws2_32", "inet_addr", InetAddr},
    {L"rpcrt4", "UuidIsNil", UuidNil},
    {L"rpcrt4", "UuidCompare", UuidCompareCall},
    {L"ole32", "StringFromGUID2", GuidToString},
    {L"oleaut32", "VarI4FromUI2", IntFromUShort},
    {L"oleaut32", "VarUI1FromI4", ByteFromInt},
    {L"oleaut32", "VarR8FromI4", DoubleFromInt},
    {L"oleaut32", "VarR4FromI2", FloatFromShort},
    {L"oleaut32", "VarDateFromR8", DateFromDouble},
#ifndef _WIN64
    {L"ntdll", "RtlUlongByteSwap", ByteSwap},  // exported by the 32-bit ntdll only
#endif
    {L"crypt32", "CryptBinaryToStringA", Base64},
    {L"shell32", "CommandLineToArgvW", SplitCommandLine},
};
constexpr std::size_t kCount = sizeof kCases / sizeof kCases[0];

// Subtracts the smaller from the larger because the type is unsigned and would wrap. A tolerance
// of 0 demands equality.
bool Near(Result a, Result b, Result tolerance) { return (a > b ? a - b : b - a) <= tolerance; }

// The rounds are separate loops so that no entry is diverted while the first results are taken,
// and all are diverted before the second round starts. Row i uses index i in kCases, entries,
// before and the thunks alike.
TEST(DivertedCalls, EveryTableFunctionGivesTheSameResultBeforeWhileDivertedAndAfter) {
  SetEnvironmentVariableW(L"QORN_SWEEP_VALUE", L"a value read through a diverted entry");
  CountingThunks thunks(kCount);
  ASSERT_TRUE(thunks.Ok());
  FARPROC entries[kCount] = {};
  Result before[kCount] = {};
  for (std::size_t i = 0; i < kCount; ++i) {
    // The modules are not released, so the entry addresses stay valid through all three rounds.
    HMODULE module = LoadLibraryW((std::wstring(kCases[i].dll) + L".dll").c_str());
    ASSERT_NE(module, nullptr);
    // GetProcAddress follows forwarders, so the entry may lie in another DLL than the one named in
    // the row.
    entries[i] = GetProcAddress(module, kCases[i].name);
    ASSERT_NE(entries[i], nullptr) << kCases[i].name;
    before[i] = kCases[i].invoke(entries[i]);
  }
  // Several table rows may resolve to one entry (a forwarder's target); it
  // is diverted once, by its first row.
  std::vector<std::size_t> diverted;
  for (std::size_t i = 0; i < kCount; ++i) {
    bool seen = false;
    for (std::size_t j : diverted) seen = seen || entries[j] == entries[i];
    // The thunk of a skipped row stays unused, so its variable must not be relied on later.
    if (seen) continue;
    *thunks.Variable(i) = reinterpret_cast<PVOID>(entries[i]);
    // The variable must hold the real entry before the attach, which reads its target there. The
    // commit leaves in it the address that still runs the original code, and the thunk jumps
    // through it.
    const LONG attached = Transact(true, thunks.Variable(i), thunks.Replacement(i));
    const intercept::AttachReport report = intercept::LastAttachReport();
    ASSERT_EQ(attached, NO_ERROR) << kCases[i].name << " refused: "
                                  << intercept::RefusalName(report.refusal) << " at +"
                                  << int{report.offset};
    diverted.push_back(i);
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    // A row that shares its entry counts on the thunk of the row that was attached. If rows 20 and
    // 60 had one entry, calling row 60 would raise count 20. A diverted row finds itself.
    std::size_t owner = i;
    for (std::size_t j : diverted) {
      if (entries[j] == entries[i]) owner = j;
    }
    // Measured right before the call, since earlier rows or system code may already have raised
    // the count. For the same reason, and because some wrappers call f several times, the check
    // asks for more, not for exactly one more.
    const LONG calls = thunks.Calls(owner);
    const Result during = kCases[i].invoke(entries[i]);
    EXPECT_GT(thunks.Calls(owner), calls) << kCases[i].name << " did not reach its replacement";
    EXPECT_TRUE(Near(during, before[i], kCases[i].tolerance))
        << kCases[i].name << ": " << during << " while diverted, " << before[i] << " before";
  }
  for (std::size_t i : diverted) {
    // Detaching needs the same variable and replacement as the attach, so only the owning rows are
    // walked.
    ASSERT_EQ(Transact(false, thunks.Variable(i), thunks.Replacement(i)), NO_ERROR) << kCases[i].name;
  }
  // Covers rows that share an entry too, so each name is checked again once its code is restored.
  for (std::size_t i = 0; i < kCount; ++i) {
    const Result after = kCases[i].invoke(entries[i]);
    EXPECT_TRUE(Near(after, before[i], kCases[i].tolerance))
        << kCases[i].name << ": " << after << " after detach, " << before[i] << " before";
  }
  std::printf("%zu table functions, %zu entries diverted at once\n", kCount, diverted.size());
}

}  // namespace

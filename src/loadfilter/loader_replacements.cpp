// The eight loader replacements. Each form is one template; its two instances
// differ only in the real-entry variable they call through, and the
// Kernelbase LoadLibraryEx instances also refuse a null name.
//
// A request is decided once on its way through the diverted entries: the
// first replacement decides it in full and, when it passes the request on
// unchanged, marks it for its thread (request_marks.h); the replacements the
// system's code reaches next with the same request pass it on under that
// mark. Only a request for rasadhlp.dll leaves a question to them: the
// rasadhlp.dll step, which only the LoadLibraryExW forms take.
//
// The entry's own code passes such a request on, and the version-query
// gate's requests too, with the real entry's call as its last step (not
// inside a function that must not throw, which would keep a frame and a
// handler around it): the compiler makes it a jump, so a replacement that
// asks nothing costs its few reads and no frame of its own.
#include "loadfilter/loader_replacements.h"

#include "loadfilter/load_request.h"
#include "loadfilter/rasadhlp_fixer.h"
#include "loadfilter/refusal_reports.h"
#include "loadfilter/request_marks.h"
#include "loadfilter/version_query_mark.h"
#include "settings/protection_settings.h"
#include "loadfilter/load_path_section.h"

#include <iterator>

namespace {

// Loads made by the version functions while a pattern is tested on this
// thread must pass, or the test would re-enter itself. Other threads' loads
// are decided meanwhile.
bool VersionQueryRunning() noexcept { return VersionQueryOnThisThread(); }

// A request already decided by an outer replacement, which the entry's own
// PassesOnUnderMark left here: passed on, under the outer mark itself when
// it describes the text passed on (the same pointer or the ANSI text's
// UTF-16 copy, nothing left to ask), else under a mark of its own for the
// entry after this one.
template <bool kExW, typename Char, typename Real>
HMODULE PassOnDecided(const RequestMark& outer, const Char* fileName, Real&& real) noexcept {
  constexpr bool kWide = sizeof(Char) != 1;
  bool rasadhlpTaken = outer.rasadhlpTaken;
  if constexpr (kExW) {
    if (!rasadhlpTaken) {
      wchar_t path[kWideRedirectUnits];
      if (DecideRasadhlpOnly(DecidingSettings(), outer.key, path) == LoadOutcome::redirect) {
        const MarkScope none(nullptr);
        return real(static_cast<const wchar_t*>(path));
      }
      rasadhlpTaken = true;
    }
  }
  // The system's UTF-16 copy of an ANSI request is recognised by its text
  // (SameRequest) at any entry behind this one as well: no mark of its own.
  const bool sameText = (outer.text == fileName && outer.wide == kWide) || (kWide && !outer.wide);
  if (sameText && outer.rasadhlpTaken == rasadhlpTaken) return real(fileName);
  RequestMark mark = outer;
  mark.text = fileName;
  mark.wide = kWide;
  mark.rasadhlpTaken = rasadhlpTaken;
  const MarkScope scope(&mark);
  return real(fileName);
}

// A refusal by a block list tells its caller why, with the code the
// system's own policy blocks give: every caller of LoadLibrary reads the
// last error when it gets null. Reported first, when reports are asked for.
// Cold: the load path's section keeps only what every request runs.
template <typename Char>
__attribute__((noinline, cold)) HMODULE Refuse(const NameKey& key, const Char* fileName) noexcept {
  const ProtectionSettings& settings = DecidingSettings();
  if (IsRefusalReported(settings, key)) ReportRefusedLoad(fileName, RefusingListOf(settings, key));
  SetLastError(ERROR_ACCESS_DISABLED_BY_POLICY);
  return nullptr;
}

// A redirected request is decided afresh by the entries behind this one;
// one that was reported is marked as decided instead, so that its system
// path is not reported a second time. The system's UTF-16 copy of an ANSI
// path is recognised by the text.
template <typename Char, typename Real>
__attribute__((noinline, cold)) HMODULE RedirectReported(const Char* path, const NameKey& key,
                                                         Real&& real) noexcept {
  RequestMark mark;
  mark.text = path;
  mark.wide = sizeof(Char) != 1;
  mark.key = key;
  mark.rasadhlpTaken = true;  // the redirect was the request's last step
  wchar_t widePath[kAnsiRedirectBytes];
  if constexpr (sizeof(Char) == 1) {
    const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, widePath,
                                          static_cast<int>(std::size(widePath)));
    mark.decided = units > 0 ? widePath : nullptr;
  } else {
    mark.decided = path;
  }
  const MarkScope scope(&mark);
  return real(path);
}

// What the replacement that decided a request does with the outcome:
// nothing for a refusal, the redirected path unmarked, else the request
// itself, marked for the entries the system's code reaches next with it.
// Marked only when the questions were asked (the module was attached): they
// set `key`.
template <typename Char, typename Real>
HMODULE CarryOut(LoadOutcome outcome, const Char* fileName, const Char* path, const NameKey& key,
                 const wchar_t* decided, bool rasadhlpTaken, bool reportOnly, Real&& real) noexcept {
  if (outcome == LoadOutcome::refuse) return Refuse(key, fileName);
  if (reportOnly) {
    ReportReportOnlyLoad(fileName);
    if (outcome == LoadOutcome::redirect) return RedirectReported(path, key, real);
  }
  if (outcome == LoadOutcome::redirect || (key.units == nullptr && fileName != nullptr)) {
    const MarkScope none(nullptr);
    return real(outcome == LoadOutcome::redirect ? path : fileName);
  }
  RequestMark mark;
  mark.text = fileName;
  mark.wide = sizeof(Char) != 1;
  mark.decided = decided;
  mark.key = key;
  // The step is asked here for every name: only a request for rasadhlp.dll
  // leaves it to the LoadLibraryExW entry behind this one.
  mark.rasadhlpTaken = rasadhlpTaken || !IsRasadhlpKey(key);
  const MarkScope scope(&mark);
  return real(fileName);
}

// A request decided here, inside Filter's frame. An ordinary name's answer
// needs its key alone (UnlistedKey), found here in the one pass over the
// text; any other request takes the questions (which find the key again).
// An ANSI name is decided by DecideAnsi, which answers it the same way
// after its conversion: inlined here, the ANSI forms measured no faster.
template <bool kExW, typename Real>
QORN_LOAD_PATH HMODULE DecideWideRequest(const wchar_t* fileName, Real&& real) noexcept {
  const ProtectionSettings& settings = DecidingSettings();
  NameKey key;
  bool shortName = false;
  if (IsUnlistedRequest(settings, fileName, key, shortName)) {
    return CarryOut<wchar_t>(LoadOutcome::passOn, fileName, fileName, key, fileName, kExW, false,
                             real);
  }
  WideDecision d;
  d.key.units = nullptr;
  const LoadOutcome outcome = DecideWide(settings, fileName, kExW, d);
  return CarryOut<wchar_t>(outcome, fileName, d.path, d.key, fileName, kExW, d.reportOnly, real);
}

template <typename Real>
QORN_LOAD_PATH HMODULE DecideAnsiRequest(const char* fileName, Real&& real) noexcept {
  AnsiDecision d(fileName);
  d.key.units = nullptr;
  const LoadOutcome outcome = DecideAnsi(DecidingSettings(), fileName, d);
  return CarryOut<char>(outcome, fileName, d.path, d.key, d.wide.c_str(), false, d.reportOnly,
                        real);
}

// What a request that PassesOnUnderMark did not pass on needs: the
// questions, or the outer mark's other forms (a rasadhlp.dll step still to
// take). Out of line: the entry's own frame then holds nothing for the
// requests it passes on.
template <bool kExW, typename Char, typename Real>
QORN_LOAD_PATH __attribute__((noinline)) HMODULE Filter(const RequestMark* outer,
                                                        const Char* fileName, const void* caller,
                                                        Real&& real) noexcept {
  if (outer != nullptr && SameRequest(*outer, fileName, caller)) {
    return PassOnDecided<kExW>(*outer, fileName, real);
  }
  if constexpr (sizeof(Char) == 1) {
    return DecideAnsiRequest(fileName, real);
  } else {
    return DecideWideRequest<kExW>(fileName, real);
  }
}

}  // namespace

template <LoadLibraryAFn* Real>
QORN_LOAD_PATH HMODULE WINAPI DllFilterLoadLibraryA(LPCSTR fileName) {
  const auto real = [](LPCSTR name) { return (*Real)(name); };
  if (VersionQueryRunning()) return real(fileName);
  const void* caller = __builtin_return_address(0);
  const RequestMark* mark = CurrentRequestMark();
  if (PassesOnUnderMark<false>(mark, fileName, caller)) return real(fileName);
  return Filter<false>(mark, fileName, caller, real);
}

template <LoadLibraryWFn* Real>
QORN_LOAD_PATH HMODULE WINAPI DllFilterLoadLibraryW(LPCWSTR fileName) {
  const auto real = [](LPCWSTR name) { return (*Real)(name); };
  if (VersionQueryRunning()) return real(fileName);
  const void* caller = __builtin_return_address(0);
  const RequestMark* mark = CurrentRequestMark();
  if (PassesOnUnderMark<false>(mark, fileName, caller)) return real(fileName);
  return Filter<false>(mark, fileName, caller, real);
}

template <LoadLibraryExAFn* Real>
QORN_LOAD_PATH HMODULE WINAPI DllFilterLoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (VersionQueryRunning()) return (*Real)(fileName, file, flags);
  if constexpr (Real == &realKernelbaseLoadLibraryExA) {
    if (fileName == nullptr) return nullptr;
  }
  const void* caller = __builtin_return_address(0);
  const RequestMark* mark = CurrentRequestMark();
  if (PassesOnUnderMark<false>(mark, fileName, caller)) return (*Real)(fileName, file, flags);
  const auto real = [file, flags](LPCSTR name) { return (*Real)(name, file, flags); };
  return Filter<false>(mark, fileName, caller, real);
}

template <LoadLibraryExWFn* Real>
QORN_LOAD_PATH HMODULE WINAPI DllFilterLoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (VersionQueryRunning()) return (*Real)(fileName, file, flags);
  if constexpr (Real == &realKernelbaseLoadLibraryExW) {
    if (fileName == nullptr) return nullptr;
  }
  const void* caller = __builtin_return_address(0);
  const RequestMark* mark = CurrentRequestMark();
  if (PassesOnUnderMark<true>(mark, fileName, caller)) return (*Real)(fileName, file, flags);
  const auto real = [file, flags](LPCWSTR name) { return (*Real)(name, file, flags); };
  return Filter<true>(mark, fileName, caller, real);
}

template HMODULE WINAPI DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(LPCSTR);
template HMODULE WINAPI DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(LPCSTR);
template HMODULE WINAPI DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(LPCWSTR);
template HMODULE WINAPI DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(LPCWSTR);
template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(LPCSTR, HANDLE, DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(LPCSTR, HANDLE,
                                                                              DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(LPCWSTR, HANDLE, DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(LPCWSTR,
                                                                              HANDLE, DWORD);

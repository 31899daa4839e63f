#pragma once
// The load filter's step at the mapping of an image: ntdll's
// NtMapViewOfSection, which the loader calls for every DLL it maps (an
// import, a load through LdrLoadDll, a load the entry points passed), so a
// blocked DLL is refused whatever path led to it.
#include <windows.h>

#include <cstdint>
#include <span>

#include "loadfilter/refusal_report_text.h"
#include "settings/name_hash.h"
#include "settings/protection_settings.h"

// What refused a view: the base name of the mapped file, the name that the
// image's own export directory gives (a renamed copy, a hard link), or a
// protected system DLL's base name (or, for a view whose file cannot be
// named, its export name) on a file that is not the system directory's copy
// (planted beside a DLL that imports it).
enum class ImageRefusal { none, fileName, exportName, plantedSystemDll };

// What the refusal reports need of a decision: whether a refusal is to be
// reported and which list refused, and whether a view that goes on is a
// report-only name no entry point has reported for this request.
struct ImageReport {
  bool refusalReported = false;
  RefusingList list = RefusingList::builtIn;
  bool reportOnly = false;
};

// The loader's status for a refused view, which it hands back to the caller
// of LdrLoadDll and which LoadLibrary* turn into
// ERROR_ACCESS_DISABLED_BY_POLICY.
inline constexpr LONG kImageRefusedStatus = static_cast<LONG>(0xC0000361);  // ..._POLICY_DEFAULT

// The decision on one image view: `mappedFile` is the mapped file's path
// (NUL-terminated, or null when unknown), `view` the image as mapped.
// `decided`, when given, is the key of the request an entry point has
// already decided on this thread: a file of that base name has had its name
// question answered, and is asked only its version patterns (the file the
// version functions read may not be the file the loader mapped), whether it
// is a planted protected system DLL, and its export name. Version patterns
// read the image's own version resource. A view whose file cannot be named
// is judged by its export name, for the block lists and for the protected
// names alike. Never throws: what cannot be decided passes, except a
// protected name on a view that cannot be judged the system's copy.
// `report`, when given, learns what the reports need.
ImageRefusal DecideImageView(const ProtectionSettings& settings, const wchar_t* mappedFile,
                             std::span<const unsigned char> view, const NameKey* decided = nullptr,
                             ImageReport* report = nullptr) noexcept;

// Is this the image of the request an entry point decided (`decided` its
// key), the first the loader maps for it, and has it no question left? Its
// name was answered at the entry point; what the entry point never saw is
// the name its export directory gives: none (a DLL of resources only), the
// request's own base name (as the linker leaves a DLL), or, for a copy saved
// under another name, a name that no block list, version pattern or
// protected name holds. Then the mapped file's name, the dearest thing this
// step reads (a round trip to the server under Wine), need not be asked for,
// unless NeedsMappedFile says the key has more questions.
bool IsDecidedRequestImage(const ProtectionSettings& settings, std::span<const unsigned char> view,
                           const NameKey& decided) noexcept;

// Does a request decided with this key still need its mapped file asked
// about: the key has version patterns (the view's own version decides) or
// is a protected system DLL's (only the system directory's copy passes)?
bool NeedsMappedFile(const ProtectionSettings& settings, const NameKey& decided) noexcept;

// At start-up, before row 11 is attached: the ntdll functions the step
// calls, and what the system-copy judgment needs (system_copy.h). False
// when one is missing; the row is then not attached.
bool PrepareImageViewFilter() noexcept;

// The replacement of row 11.
LONG NTAPI ImageFilterNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base,
                                         ULONG_PTR zeroBits, SIZE_T commitSize,
                                         PLARGE_INTEGER offset, PSIZE_T viewSize,
                                         DWORD inheritDisposition, ULONG allocationType,
                                         ULONG protection);

#pragma once
// Is a mapped image the system directory's copy of its name? The image step
// asks it of a view that bears a protected system DLL's base name: a copy of
// that name anywhere else (planted beside a DLL that imports it) is refused,
// since its importers and LdrLoadDll never reach the entry points that
// redirect a request for it.
#include "settings/name_hash.h"
#include "settings/protection_settings.h"

// At start-up, with the image step: ntdll and kernel32, whose folders (as
// the system names the files they were mapped from) are asked for once, by
// the first judgment that needs them; in a 32-bit process on 64-bit Windows
// the WoW64 system directory; and the ntdll function that compares two
// views' files.
void PrepareSystemCopyCheck() noexcept;

// `view` is the base of the image view (mapped in this process), `mappedFile`
// the name the system gives its file (an NT path; a path of a drive letter
// for the tools), or null when that name cannot be read, and `key` the
// protected name the view bears: its file's base name, or, without one, the
// name its export directory gives. Leaves the thread's last-error value as
// it found it.
//
// The view is the system's copy when its file lies directly in a folder
// ntdll or kernel32 was mapped from, as the system names the view's file (the
// system directory itself on Windows, SysWOW64 for a 32-bit process there, a
// KnownDlls section's file included; whatever folder Wine names for its
// built-in DLLs), or when the system says that the view's own file is the
// file "<key>.dll" of the system directory (any other spelling of that file,
// a hard link of it), or, in a 32-bit process on 64-bit Windows, of the
// WoW64 system directory. The file is judged as it was mapped, whatever its
// path names by now: a path is never opened again to judge it. False for
// another file, for a system directory without a file of that name (which
// has no copy to be), and when it cannot be told: a protected name is
// refused rather than passed on a guess.
bool IsSystemDirectoryCopy(const ProtectionSettings& settings, const void* view,
                           const wchar_t* mappedFile, const NameKey& key) noexcept;

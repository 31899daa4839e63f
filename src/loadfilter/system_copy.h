#pragma once
// Is a mapped file the system directory's copy of its name? The image step
// asks it of a view whose file bears a protected system DLL's base name: a
// copy of that name anywhere else (planted beside a DLL that imports it) is
// refused, since its importers and LdrLoadDll never reach the entry points
// that redirect a request for it.
#include "settings/protection_settings.h"

// At start-up, with the image step: the folder that the loader's own ntdll
// was mapped from, read once.
void PrepareSystemCopyCheck() noexcept;

// `mappedFile` is the mapped file's path as the system names it (an NT path;
// a path of a drive letter for the tools). True when the file is the system
// directory's copy, and when that cannot be told (a file that cannot be
// opened is passed rather than refused on a guess). Leaves the thread's
// last-error value as it found it.
//
// The system's copy is the file that lies directly in the folder ntdll was
// mapped from (the system directory itself on Windows, in the form the
// mapped-file query gives, a KnownDlls section's file included; Wine's own
// library folder, from which it maps its built-in DLLs, under Wine), or a
// file with the volume and file identity of the system directory's file of
// that name (any other spelling of that file, a hard link of it).
bool IsSystemDirectoryCopy(const ProtectionSettings& settings, const wchar_t* mappedFile) noexcept;

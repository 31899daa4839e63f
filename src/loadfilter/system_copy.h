#pragma once
// Is a mapped file the system directory's copy of its name? The image step
// asks it of a view whose file bears a protected system DLL's base name: a
// copy of that name anywhere else (planted beside a DLL that imports it) is
// refused, since its importers and LdrLoadDll never reach the entry points
// that redirect a request for it.
#include "settings/protection_settings.h"

// At start-up, with the image step: the folders that this process's ntdll
// and kernel32 were mapped from, and in a 32-bit process on 64-bit Windows
// the WoW64 system directory, read once.
void PrepareSystemCopyCheck() noexcept;

// `mappedFile` is the mapped file's path as the system names it (an NT path;
// a path of a drive letter for the tools). True when the file is the system
// directory's copy, and when that cannot be told (a file that cannot be
// opened is passed rather than refused on a guess). Leaves the thread's
// last-error value as it found it.
//
// The system's copy is the file that lies directly in a folder ntdll or
// kernel32 was mapped from (the system directory itself on Windows, SysWOW64
// for a 32-bit process there, in the form the mapped-file query gives, a
// KnownDlls section's file included; whatever folder Wine names for its
// built-in DLLs), or a file with the volume and file identity of the system
// directory's file of that name (any other spelling of that file, a hard
// link of it), or of the WoW64 system directory's in a 32-bit process on
// 64-bit Windows.
bool IsSystemDirectoryCopy(const ProtectionSettings& settings, const wchar_t* mappedFile) noexcept;

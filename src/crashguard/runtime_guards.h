/*
 * Declares the bodies that answer a call themselves while their guard is on and otherwise forward
 * it.
 */
#pragma once
// Replacements of SetUnhandledExceptionFilter and
// WerRegisterRuntimeExceptionModule.
#include <windows.h>

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
RuntimeProtectSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
HRESULT WINAPI RuntimeProtectWerRegisterRuntimeExceptionModule(PCWSTR callbackDll, PVOID context);

#include "frame/interceptions.h"

std::atomic<bool> processAttached{false};
std::atomic<bool> exceptionFilterLocked{false};
std::atomic<bool> werHandlerRegistered{false};

LoadLibraryAFn realKernel32LoadLibraryA = nullptr;
LoadLibraryWFn realKernel32LoadLibraryW = nullptr;
LoadLibraryExAFn realKernel32LoadLibraryExA = nullptr;
LoadLibraryExWFn realKernel32LoadLibraryExW = nullptr;
LoadLibraryAFn realKernelbaseLoadLibraryA = nullptr;
LoadLibraryWFn realKernelbaseLoadLibraryW = nullptr;
LoadLibraryExAFn realKernelbaseLoadLibraryExA = nullptr;
LoadLibraryExWFn realKernelbaseLoadLibraryExW = nullptr;
WerRegisterRuntimeExceptionModuleFn realWerRegisterRuntimeExceptionModule = nullptr;
SetUnhandledExceptionFilterFn realSetUnhandledExceptionFilter = nullptr;

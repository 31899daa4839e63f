#pragma once
// Many threads at the same once-only step: each is started without waiting
// for the one before, so that they arrive together.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

// What `read` (a thread routine that stores an int at its argument) stored on
// each of `count` threads, in the order they were started.
inline std::vector<int> ReadOnThreadsTogether(int count, LPTHREAD_START_ROUTINE read) {
  std::vector<int> seen(static_cast<std::size_t>(count), 0);
  std::vector<HANDLE> threads;
  for (int& value : seen) {
    const HANDLE thread = CreateThread(nullptr, 0, read, &value, 0, nullptr);
    if (thread == nullptr) {
      ADD_FAILURE() << "CreateThread failed: " << GetLastError();
      break;
    }
    threads.push_back(thread);
  }
  if (!threads.empty()) {
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  }
  for (HANDLE thread : threads) CloseHandle(thread);
  return seen;
}

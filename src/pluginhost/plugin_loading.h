#pragma once
// Finding the plug-ins a group lists, checking each file against its record
// and loading it. Everything is reported on the debugger channel.
#include <windows.h>

#include <string>
#include <vector>

// Walks the group subkey (name matched ignoring case) of the host key and
// hands each plug-in subkey that opens to LoadPlugin, in registry order.
void LoadPluginGroup(const wchar_t* group);
// Verifies and loads the plug-in that one subkey's "pat" record names. The
// caller owns and closes the key.
void LoadPlugin(HKEY pluginKey);

// The name of the first subkey of `key` equal to `name` ignoring case, or
// empty. Every legal name (up to 255 units) is seen.
std::wstring FindSubkeyNoCase(HKEY key, const wchar_t* name);
// The stored bytes of the REG_BINARY "pat" value as the host walks the
// values: the first value whose name is over 1022 units or whose data is over
// 2046 bytes ends the walk, whatever comes after it.
bool ReadStoredPluginRecord(HKEY pluginKey, std::vector<unsigned char>& stored);
// The full path that both the checksum and the load use, or empty.
std::wstring FullPluginPath(const std::wstring& path);

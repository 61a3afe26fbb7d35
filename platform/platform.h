// The thin layer over Windows that the launcher's logic is written against:
// one operation per Windows call, plain types, plain status results. The
// Win32 build implements it in platform/win32.cpp; unit tests link a fake.
#pragma once

#include <stddef.h>

namespace platform {

// Windows' own values for the few constants the logic passes through. They
// are kept here so that the logic never needs windows.h.
const size_t MAX_PATH = 260;
const unsigned long HKEY_LOCAL_MACHINE = 0x80000002UL;
const unsigned long KEY_READ = 0x20019UL;
const unsigned int MB_OK = 0x0;
const unsigned int MB_ICONERROR = 0x10;
const long ERROR_SUCCESS = 0;
const unsigned long REG_EXPAND_SZ = 2;
const unsigned long LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800UL;

typedef void *HKEY;

// The process command line as Windows holds it; an empty string when
// Windows gives none.
const wchar_t *GetCommandLineW();

// Whether the byte leads a double-byte character in the ANSI code page.
bool IsDBCSLeadByte(unsigned char byte);

// Opens a subkey of one of the predefined roots (such as HKEY_LOCAL_MACHINE)
// with options 0. Returns a Windows status: 0 means *key is open.
long RegOpenKeyExA(unsigned long root, const char *subKey, unsigned long access, HKEY *key);

// Reads a value (valueName NULL: the key's default value). *size holds the
// buffer's size before the call and the data's size after it.
long RegQueryValueExA(HKEY key, const char *valueName, unsigned long *type, unsigned char *data,
                      unsigned long *size);

long RegCloseKey(HKEY key);

// Fills in the references to environment variables (%NAME%) in source from
// the process's environment. True when the result was written whole.
bool ExpandEnvironmentStringsA(const char *source, char *buffer, unsigned long size);

// A message box with no owner window; its result is of no use to the launcher.
void MessageBoxA(const char *text, const char *caption, unsigned int style);

// Sets where later DLL loads look. Looked up at run time, since Windows has
// it only from 8 on (and on Vista and 7 with an update): false when it is
// missing or refuses.
bool SetDefaultDllDirectories(unsigned long flags);

// The system folder's path. Returns its length; 0 on failure, and more than
// size - 1 when it did not fit.
unsigned int GetSystemDirectoryA(char *buffer, unsigned int size);

// Loads a DLL by its full path, looking for what it imports in its own folder
// first. The module stays loaded for the process's life. True when loaded.
bool LoadLibraryExA(const char *path);

// The full path of the running executable. Returns the length written; 0 on
// failure, and the buffer's size when the path did not fit.
unsigned long GetModuleFileNameW(wchar_t *buffer, unsigned long size);

// The full path of a name, relative names taken from the current directory.
// True when it was written whole.
bool GetFullPathNameW(const wchar_t *name, wchar_t *buffer, unsigned long size);

// The long form of an existing path, each short (8.3) part made long. True
// when it was written whole; false also when nothing of that name exists.
bool GetLongPathNameW(const wchar_t *path, wchar_t *buffer, unsigned long size);

// Turns length characters of text into upper case in place, as Windows
// compares file names.
void CharUpperBuffW(wchar_t *text, unsigned long length);

// The short (8.3) form of an existing path; the path itself where it has none.
// True when it was written whole.
bool GetShortPathNameW(const wchar_t *path, wchar_t *buffer, unsigned long size);

// Converts text and its terminating NUL to the ANSI code page, without
// best-fit look-alikes. True when it was written whole; *usedDefaultChar then
// tells whether some character had no spelling there and was replaced.
bool WideCharToMultiByte(const wchar_t *text, char *buffer, int size, bool *usedDefaultChar);

// True when the name's attributes can be read, that is when a file or a
// directory of that name exists.
bool GetFileAttributesA(const char *name);

// Starts applicationName with commandLine (which Windows may write to),
// inheriting handles, with no creation flags, the caller's environment and
// current directory and no start-up settings. The new process runs on by
// itself: its handles are closed at once. True when it was started.
bool CreateProcessA(const char *applicationName, char *commandLine);

[[noreturn]] void ExitProcess(unsigned int status);

}  // namespace platform

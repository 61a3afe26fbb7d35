// The platform's operations over the real Win32 calls.
//
// The platform's header comes before windows.h: it names the few Windows
// constants the logic uses itself, and windows.h later turns those names into
// macros.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

const wchar_t *GetCommandLineW() {
    const wchar_t *commandLine = ::GetCommandLineW();
    // A missing command line is read as empty text, so callers can scan it without a null check.
    return commandLine != NULL ? commandLine : L"";
}

bool IsDBCSLeadByte(unsigned char byte) {
    return ::IsDBCSLeadByte(byte) != FALSE;
}

long RegOpenKeyExA(unsigned long root, const char *subKey, unsigned long access, HKEY *key) {
    return ::RegOpenKeyExA(reinterpret_cast<::HKEY>(static_cast<ULONG_PTR>(root)), subKey, 0,
                           access, reinterpret_cast<::HKEY *>(key));
}

long RegQueryValueExA(HKEY key, const char *valueName, unsigned long *type, unsigned char *data,
                      unsigned long *size) {
    return ::RegQueryValueExA(static_cast<::HKEY>(key), valueName, NULL, type, data, size);
}

long RegCloseKey(HKEY key) {
    return ::RegCloseKey(static_cast<::HKEY>(key));
}

bool ExpandEnvironmentStringsA(const char *source, char *buffer, unsigned long size) {
    // The count returned includes the terminating NUL.
    DWORD needed = ::ExpandEnvironmentStringsA(source, buffer, size);
    // A result that fits returns its length with the NUL; one that does not fit returns the size
    // it would need, so with size 260 a 300-character expansion returns 301 and fails.
    return needed != 0 && needed <= size;
}

void MessageBoxA(const char *text, const char *caption, unsigned int style) {
    ::MessageBoxA(NULL, text, caption, style);
}

bool SetDefaultDllDirectories(unsigned long flags) {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
    // Kernel32 is loaded in every Win32 process, so its handle is taken without a load; a static
    // import of the function would keep the program from starting where the export is missing.
    HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    if (kernel32 == NULL)
        return false;
    SetDefaultDllDirectoriesFunction function = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void *>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    return function != NULL && function(flags) != FALSE;
}

unsigned int GetSystemDirectoryA(char *buffer, unsigned int size) {
    return ::GetSystemDirectoryA(buffer, size);
}

bool LoadLibraryExA(const char *path) {
    // With a full path, this flag makes the DLL's own imports come from its folder, here the
    // system folder, rather than the launcher's folder.
    return ::LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH) != NULL;
}

unsigned long GetModuleFileNameW(wchar_t *buffer, unsigned long size) {
    return ::GetModuleFileNameW(NULL, buffer, size);
}

bool GetFullPathNameW(const wchar_t *name, wchar_t *buffer, unsigned long size) {
    DWORD length = ::GetFullPathNameW(name, size, buffer, NULL);
    // Windows returns the length without the NUL when the path fits and the size needed with the
    // NUL when it does not: with size 260 a 259-character path returns 259, a 260-character one
    // 261, so length < size separates them.
    return length != 0 && length < size;
}

bool GetLongPathNameW(const wchar_t *path, wchar_t *buffer, unsigned long size) {
    DWORD length = ::GetLongPathNameW(path, buffer, size);
    // Same return rule as GetFullPathNameW above.
    return length != 0 && length < size;
}

void CharUpperBuffW(wchar_t *text, unsigned long length) {
    ::CharUpperBuffW(text, length);
}

bool GetShortPathNameW(const wchar_t *path, wchar_t *buffer, unsigned long size) {
    DWORD length = ::GetShortPathNameW(path, buffer, size);
    // Same return rule as GetFullPathNameW above.
    return length != 0 && length < size;
}

bool WideCharToMultiByte(const wchar_t *text, char *buffer, int size, bool *usedDefaultChar) {
    // An ANSI code page of UTF-8 (a choice on Windows 10 and later) spells
    // every character; it refuses the best-fit flag and the default-character
    // report, and fails on a lone surrogate instead.
    BOOL usedDefault = FALSE;
    // In the UTF-8 branch usedDefault stays FALSE, so only the return value reports a failure
    // there.
    int written = ::GetACP() == CP_UTF8
                      ? ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, buffer, size, NULL, NULL)
                      : ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, buffer, size, NULL,
                                              &usedDefault);
    *usedDefaultChar = usedDefault != FALSE;
    // With a length of -1 the count includes the NUL; 0 means failure, including a buffer too
    // small for the whole text.
    return written != 0;
}

bool GetFileAttributesA(const char *name) {
    return ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

bool CreateProcessA(const char *applicationName, char *commandLine) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!::CreateProcessA(applicationName, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Closing the handles does not end the child; it keeps running and only the launcher's
    // references to it go.
    return true;
}

void ExitProcess(unsigned int status) {
    ::ExitProcess(status);
}

}  // namespace platform

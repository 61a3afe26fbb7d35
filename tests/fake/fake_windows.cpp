#include "tests/fake/fake_windows.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "launcher/launcher.h"

FakeWindows fake;

void UseCodePage932() {
    fake.codePage = 932;
}

std::string SpellInAnsi(wchar_t character, bool *exact) {
    static const std::map<wchar_t, std::string> kCodePage932 = {
        {L'\u8868', "\x95\x5C"},  // 表
        {L'\u30BD', "\x83\x5C"},  // ソ
        {L'\u30D5', "\x83\x74"},  // フ
        {L'\u30C8', "\x83\x67"},  // ト
        {L'\u3000', "\x81\x40"},  // ideographic space
    };
    static const std::map<wchar_t, std::string> kBestFit = {{L'\uFF02', "\""}, {L'\uFF0F', "/"}};
    *exact = true;
    if (character < 0x80)
        return std::string(1, static_cast<char>(character));
    if (fake.codePage == 1252 && character >= 0xA0 && character <= 0xFF)
        return std::string(1, static_cast<char>(character));
    if (fake.codePage == 932 && kCodePage932.count(character) != 0)
        return kCodePage932.at(character);
    *exact = false;
    return kBestFit.count(character) != 0 ? kBestFit.at(character) : "?";
}

unsigned int RunLauncherOnFake() {
    try {
        RunLauncher();
    } catch (const ProcessExit &exit) {
        return exit.status;
    }
    return 0xDEAD;  // unreachable: RunLauncher always ends the process
}

namespace platform {

namespace {
const long kFileNotFound = 2;
const long kMoreData = 234;
}  // namespace

const wchar_t *GetCommandLineW() {
    fake.calls.push_back("GetCommandLineW");
    return fake.commandLine.c_str();
}

// Code page 932's lead bytes; code page 1252 has none.
bool IsDBCSLeadByte(unsigned char byte) {
    return fake.codePage == 932 && ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC));
}

long RegOpenKeyExA(unsigned long root, const char *subKey, unsigned long access, HKEY *key) {
    fake.calls.push_back("RegOpenKeyExA");
    fake.openedRoot = root;
    fake.openedSubKey = subKey;
    fake.openedAccess = access;
    if (!fake.keyExists)
        return kFileNotFound;
    ++fake.openKeys;
    *key = &fake;
    return 0;
}

long RegQueryValueExA(HKEY key, const char *valueName, unsigned long *type, unsigned char *data,
                      unsigned long *size) {
    fake.calls.push_back("RegQueryValueExA");
    if (key != &fake)
        return 6;  // ERROR_INVALID_HANDLE
    fake.queriedNamedValue = valueName != nullptr;
    if (!fake.valueExists)
        return kFileNotFound;
    // Bytes the registry does not write are left as garbage, so that logic
    // reading past the reported size shows up.
    std::memset(data, 'X', *size);
    unsigned long needed = static_cast<unsigned long>(fake.valueData.size());
    if (needed > *size) {
        *size = needed;
        return kMoreData;
    }
    std::memcpy(data, fake.valueData.data(), needed);
    *size = fake.reportedSize >= 0 ? static_cast<unsigned long>(fake.reportedSize) : needed;
    *type = fake.valueType;
    return 0;
}

long RegCloseKey(HKEY key) {
    fake.calls.push_back("RegCloseKey");
    if (key == &fake)
        --fake.openKeys;
    return 0;
}

// Like Windows: a reference to a variable that is not set, or a lone '%',
// stays as it is.
bool ExpandEnvironmentStringsA(const char *source, char *buffer, unsigned long size) {
    fake.calls.push_back("ExpandEnvironmentStringsA");
    std::memset(buffer, 'X', size);
    if (fake.expansionFails)
        return false;
    std::string text = source;
    std::string expanded;
    for (size_t i = 0; i < text.size();) {
        size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
        auto found = end != std::string::npos ? fake.environment.find(text.substr(i + 1, end - i - 1))
                                              : fake.environment.end();
        if (found != fake.environment.end()) {
            expanded += found->second;
            i = end + 1;
        } else {
            expanded += text[i++];
        }
    }
    if (expanded.size() >= size)
        return false;
    std::memcpy(buffer, expanded.c_str(), expanded.size() + 1);
    return true;
}

void MessageBoxA(const char *text, const char *caption, unsigned int style) {
    fake.calls.push_back("MessageBoxA");
    fake.boxes.push_back({text, caption, style});
}

bool SetDefaultDllDirectories(unsigned long flags) {
    fake.calls.push_back("SetDefaultDllDirectories");
    if (!fake.hasSetDefaultDllDirectories)
        return false;
    fake.defaultDllDirectories = flags;
    return true;
}

unsigned int GetSystemDirectoryA(char *buffer, unsigned int size) {
    fake.calls.push_back("GetSystemDirectoryA");
    const std::string &path = fake.systemDirectory;
    if (path.size() >= size)
        return static_cast<unsigned int>(path.size() + 1);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<unsigned int>(path.size());
}

bool LoadLibraryExA(const char *path) {
    fake.calls.push_back("LoadLibraryExA");
    fake.loadedLibraries.push_back(path);
    return true;
}

// Like Windows XP: a path that does not fit is cut to the buffer's size,
// without a terminating NUL, and the buffer's size is returned.
unsigned long GetModuleFileNameW(wchar_t *buffer, unsigned long size) {
    fake.calls.push_back("GetModuleFileNameW");
    std::wmemset(buffer, L'X', size);
    if (fake.moduleReadFails)
        return 0;
    const std::wstring &path = fake.modulePath;
    if (path.size() >= size) {
        std::wmemcpy(buffer, path.data(), size);
        return size;
    }
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<unsigned long>(path.size());
}

static bool IsSeparator(wchar_t character) {
    return character == L'\\' || character == L'/';
}

static wchar_t UpperCase(wchar_t character) {
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(character)));
}

static bool SameFileName(const std::wstring &a, const std::wstring &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperCase(a[i]) != UpperCase(b[i]))
            return false;
    }
    return true;
}

static bool CopyOut(const std::wstring &text, wchar_t *buffer, unsigned long size) {
    std::wmemset(buffer, L'X', size);
    if (text.size() >= size)
        return false;
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Drive-absolute names as they are, rooted ones on the current drive, others
// under the current directory; "." and ".." parts resolved, separators made
// backslashes, and trailing blanks and dots dropped from the last part.
bool GetFullPathNameW(const wchar_t *name, wchar_t *buffer, unsigned long size) {
    fake.calls.push_back("GetFullPathNameW");
    // Buffers kept from call to call, and parts appended to the root (".."
    // cuts back to the last separator): no allocation once they are grown,
    // as the launcher asks this for every prefix of a command line.
    static std::wstring path, full;
    path.assign(name);
    bool driveAbsolute = path.size() >= 3 && path[1] == L':' && IsSeparator(path[2]);
    if (!driveAbsolute && !path.empty() && IsSeparator(path[0]))
        path.insert(0, fake.currentDirectory, 0, 2);
    else if (!driveAbsolute)
        path.insert(0, fake.currentDirectory + L"\\");
    full.assign(path, 0, 2);
    full += L'\\';
    const size_t root = full.size();
    for (size_t i = 3; i <= path.size();) {
        size_t end = i;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        size_t length = end - i;
        if (length == 2 && path[i] == L'.' && path[i + 1] == L'.') {
            size_t cut = full.rfind(L'\\');
            full.resize(cut < root ? root : cut);
        } else if (length > 0 && !(length == 1 && path[i] == L'.')) {
            if (full.size() > root)
                full += L'\\';
            full.append(path, i, length);
        }
        i = end + 1;
    }
    while (full.size() > root && (full.back() == L' ' || full.back() == L'.'))
        full.pop_back();
    return CopyOut(full, buffer, size);
}

static bool SameText(const std::wstring &a, const wchar_t *b, size_t length) {
    if (a.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (UpperCase(a[i]) != UpperCase(b[i]))
            return false;
    }
    return true;
}

// Whether the path of that length names one of the files or the launcher's
// own file, or a folder holding one, in any case. Compared in place: the
// launcher asks this for every prefix of a command line.
static bool Exists(const wchar_t *path, size_t length) {
    auto names = [&](const std::wstring &file) {
        bool whole = file.size() == length;
        bool folder = length >= 3 && length < file.size() && file[length] == L'\\';
        return (whole || folder) && SameText(file, path, length);
    };
    if (names(fake.modulePath))
        return true;
    for (const std::wstring &file : fake.files) {
        if (names(file))
            return true;
    }
    return false;
}

// Finds the path among the launcher's own file, the other files and their
// folders, by its long or its short form, in any case; gives back the long
// form as it was given where it was given long.
bool GetLongPathNameW(const wchar_t *path, wchar_t *buffer, unsigned long size) {
    fake.calls.push_back("GetLongPathNameW");
    size_t length = std::wcslen(path);
    for (const auto &[longPath, shortPath] : fake.shortPaths) {
        if (shortPath.size() == length && SameText(shortPath, path, length) &&
            Exists(longPath.c_str(), longPath.size()))
            return CopyOut(longPath, buffer, size);
    }
    if (Exists(path, length))
        return CopyOut(path, buffer, size);
    std::wmemset(buffer, L'X', size);
    return false;
}

void CharUpperBuffW(wchar_t *text, unsigned long length) {
    fake.calls.push_back("CharUpperBuffW");
    for (unsigned long i = 0; i < length; ++i)
        text[i] = UpperCase(text[i]);
}

bool GetShortPathNameW(const wchar_t *path, wchar_t *buffer, unsigned long size) {
    fake.calls.push_back("GetShortPathNameW");
    if (fake.shortPathFails)
        return false;
    auto found = fake.shortPaths.find(path);
    std::wstring shortPath = found != fake.shortPaths.end() ? found->second : path;
    if (shortPath.size() >= size)
        return false;
    std::wmemcpy(buffer, shortPath.c_str(), shortPath.size() + 1);
    return true;
}

bool WideCharToMultiByte(const wchar_t *text, char *buffer, int size, bool *usedDefaultChar) {
    fake.calls.push_back("WideCharToMultiByte");
    std::string ansi;
    *usedDefaultChar = false;
    for (const wchar_t *p = text; *p != L'\0'; ++p) {
        bool exact;
        ansi += SpellInAnsi(*p, &exact);
        *usedDefaultChar = *usedDefaultChar || !exact;
    }
    // A conversion that does not fit fails, and may have written the buffer.
    std::memset(buffer, 'X', static_cast<size_t>(size));
    if (ansi.size() >= static_cast<size_t>(size))
        return false;
    std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
    return true;
}

bool GetFileAttributesA(const char *name) {
    fake.calls.push_back("GetFileAttributesA");
    fake.probedNames.push_back(name);
    return fake.nameExists ? fake.nameExists(name) : fake.existingNames.count(name) != 0;
}

bool CreateProcessA(const char *applicationName, char *commandLine) {
    fake.calls.push_back("CreateProcessA");
    if (fake.createProcessFails)
        return false;
    fake.started.push_back({applicationName, commandLine});
    return true;
}

void ExitProcess(unsigned int status) {
    fake.calls.push_back("ExitProcess");
    throw ProcessExit{status};
}

}  // namespace platform

#include "launcher/launcher.h"

static bool IsBlank(wchar_t character) {
    return static_cast<unsigned int>(character) <= ' ';
}

// Where the program's name ends when it is read as the C runtime reads it:
// at the first blank or control character outside double quotes.
static const wchar_t *EndOfName(const wchar_t *commandLine) {
    const wchar_t *p = commandLine;
    bool insideQuotes = false;
    for (; *p != L'\0'; ++p) {
        if (IsBlank(*p) && !insideQuotes)
            break;
        if (*p == L'"')
            insideQuotes = !insideQuotes;
    }
    return p;
}

static bool IsSameText(const wchar_t *a, const wchar_t *b) {
    for (; *a == *b; ++a, ++b) {
        if (*a == L'\0')
            return true;
    }
    return false;
}

// The path in the long form in which two spellings of one file compare equal:
// full, every short (8.3) part made long, in upper case as Windows compares
// file names. False when no file or folder of that name exists.
static bool ReadComparablePath(const wchar_t *path, wchar_t (&comparable)[MAX_PATH]) {
    wchar_t fullPath[MAX_PATH];
    if (!platform::GetFullPathNameW(path, fullPath, MAX_PATH) ||
        !platform::GetLongPathNameW(fullPath, comparable, MAX_PATH))
        return false;
    size_t length = 0;
    while (comparable[length] != L'\0')
        ++length;
    platform::CharUpperBuffW(comparable, static_cast<unsigned long>(length));
    return true;
}

// Whether the first length characters of commandLine name the launcher's own
// file as CreateProcess resolves a program name: relative to the current
// directory, with .exe added when the last part has no extension.
static bool NamesOwnFile(const wchar_t *commandLine, size_t length, const wchar_t *ownPath) {
    static const wchar_t kExe[] = L".exe";
    wchar_t program[MAX_PATH];
    if (length + sizeof kExe / sizeof kExe[0] > MAX_PATH)
        return false;
    bool hasExtension = false;
    for (size_t i = 0; i < length; ++i) {
        program[i] = commandLine[i];
        if (program[i] == L'.')
            hasExtension = true;
        else if (program[i] == L'\\' || program[i] == L'/')
            hasExtension = false;
    }
    size_t end = length;
    if (!hasExtension) {
        for (size_t i = 0; kExe[i] != L'\0'; ++i)
            program[end++] = kExe[i];
    }
    program[end] = L'\0';
    wchar_t comparable[MAX_PATH];
    return ReadComparablePath(program, comparable) && IsSameText(comparable, ownPath);
}

// Where the program's name ends when the command line is the launcher's own
// path without quotes, as a program that passes no command line, or one that
// does not quote a path with blanks, starts it: Windows itself tries each
// prefix that ends before a blank, shortest first, until one names a file. A
// prefix holding a quote names no file. NULL when no prefix names the
// launcher.
static const wchar_t *EndOfUnquotedOwnPath(const wchar_t *commandLine) {
    if (commandLine[0] == L'"' || IsBlank(commandLine[0]))
        return NULL;
    wchar_t modulePath[MAX_PATH];
    unsigned long length = platform::GetModuleFileNameW(modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return NULL;
    modulePath[length] = L'\0';
    wchar_t ownPath[MAX_PATH];
    if (!ReadComparablePath(modulePath, ownPath))
        return NULL;
    for (size_t end = 1; end < MAX_PATH && commandLine[end - 1] != L'"'; ++end) {
        wchar_t next = commandLine[end];
        if ((next == L' ' || next == L'\t' || next == L'\0') && NamesOwnFile(commandLine, end, ownPath))
            return commandLine + end;
        if (next == L'\0')
            break;
    }
    return NULL;
}

// The command line is read as Windows holds it: its ANSI form is a best-fit
// conversion, in which a fullwidth quotation mark in a folder's name becomes
// a real one and moves where the program's name ends.
const wchar_t *GetArgumentText(const wchar_t *commandLine) {
    const wchar_t *p = EndOfUnquotedOwnPath(commandLine);
    if (p == NULL)
        p = EndOfName(commandLine);
    while (*p != L'\0' && IsBlank(*p))
        ++p;
    return p;
}

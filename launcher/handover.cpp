#include "launcher/launcher.h"

// The longest name probed: ".\", a path of MAX_PATH - 1 bytes, an extension
// of four bytes and the terminating NUL.
const size_t kProbeNameSize = 2 + MAX_PATH + 4;

// Finds the file to run for path, the way a search of the current directory
// does: a name with an extension is taken as it is, one without is tried with
// each executable extension in turn. A name without a separator or a drive
// colon is looked for in the current directory only.
static bool ResolveAppManager(const char *path, char (&name)[kProbeNameSize]) {
    // The file's name starts behind the last separator of either kind, or
    // else behind the first colon; it has an extension when a dot follows.
    size_t afterSeparator = 0;
    size_t afterColon = 0;
    size_t afterDot = 0;
    for (const char *p = path; *p != '\0'; p = NextCharacter(p)) {
        size_t after = static_cast<size_t>(p - path) + 1;
        if (*p == '\\' || *p == '/')
            afterSeparator = after;
        else if (*p == ':' && afterColon == 0)
            afterColon = after;
        else if (*p == '.')
            afterDot = after;
    }
    size_t fileStart = afterSeparator != 0 ? afterSeparator : afterColon;

    name[0] = '\0';
    if (fileStart == 0)
        AppendBounded(name, kProbeNameSize, ".\\");
    if (!AppendBounded(name, kProbeNameSize, path))
        return false;

    if (afterDot > fileStart)
        return platform::GetFileAttributesA(name);

    static const char *const kExtensions[] = {".com", ".exe", ".bat", ".cmd"};
    char *end = name;
    while (*end != '\0')
        ++end;
    for (const char *extension : kExtensions) {
        *end = '\0';
        if (AppendBounded(name, kProbeNameSize, extension) && platform::GetFileAttributesA(name))
            return true;
    }
    return false;
}

// Windows writes App Paths entries of its own in double quotes, and the shell
// takes such a value to name the file between them. A quote at one end only,
// or inside, is part of the name, as it always was.
static bool NameFile(const char *path, char (&fileName)[MAX_PATH]) {
    size_t length = LengthOf(path);
    if (length < 3 || path[0] != '"' || path[length - 1] != '"')
        return CopyBounded(fileName, MAX_PATH, path);
    if (!CopyBounded(fileName, MAX_PATH, path + 1))
        return false;
    fileName[length - 2] = '\0';
    return true;
}

bool RunAppManager(const char *appManagerPath, const char *setupArgument) {
    if (appManagerPath[0] == '\0' || setupArgument[0] == '\0')
        return false;

    char fileName[MAX_PATH];
    char name[kProbeNameSize];
    if (!NameFile(appManagerPath, fileName) || !ResolveAppManager(fileName, name))
        return false;

    // The path stands as read, quotes and all, as the child's first argument;
    // the setup argument brings its own quotes.
    char commandLine[2 * MAX_PATH];
    if (!CopyBounded(commandLine, sizeof commandLine, appManagerPath) ||
        !AppendBounded(commandLine, sizeof commandLine, " ") ||
        !AppendBounded(commandLine, sizeof commandLine, setupArgument))
        return false;

    if (!platform::CreateProcessA(name, commandLine))
        return false;
    platform::ExitProcess(0);
}

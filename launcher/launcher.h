// The launcher: finds the device app manager through the registry and starts
// it with the quoted path of install.ini beside the launcher (no command-line
// text) or with the quoted word Uninstall (any command-line text).
#pragma once

#include <stddef.h>

#include "platform/platform.h"

using platform::MAX_PATH;

enum LaunchMode { Install, Uninstall };

// The whole run, from process start to process end, always with status 0.
[[noreturn]] void RunLauncher();

// Keeps the DLLs that the launcher's own calls load later (the box loads
// uxtheme and dwmapi) from being taken from the launcher's folder.
void LimitDllSearch();

// What follows the program's own name and the blanks behind it: a view into
// commandLine, the command line as Windows holds it, possibly empty. An
// unquoted command line that begins with the launcher's own path, blanks and
// all, has that path for its name.
const wchar_t *GetArgumentText(const wchar_t *commandLine);

// Reads the app manager's registered value. False when it cannot be read
// whole; *expandable then tells whether it is stored as an expandable string.
bool FindAppManager(char (&registeredValue)[MAX_PATH], bool *expandable);

// The app manager's path from its registered value: an expandable string with
// its %NAME% references filled in from the launcher's environment, any other
// value as it is. False when the expansion fails or does not fit whole.
bool ExpandAppManagerPath(const char *registeredValue, bool expandable, char (&appManagerPath)[MAX_PATH]);

// Shows the one error box a user ever sees.
void ReportMissingActiveSync();

// Forms the app manager's one argument. False when it cannot be formed whole.
bool BuildSetupArgument(LaunchMode mode, char (&setupArgument)[MAX_PATH]);

// Starts the app manager with the argument and ends the process with status 0.
// A path in double quotes names the file between them. Comes back only when
// the app manager could not be started.
bool RunAppManager(const char *appManagerPath, const char *setupArgument);

// Text helpers shared by the operations above.

// The character after the one at text: two bytes for a double-byte character
// in the ANSI code page, unless its second byte is the terminating NUL.
const char *NextCharacter(const char *text);

size_t LengthOf(const char *text);

// Copy and append that never write past size bytes. When the result would
// not fit they leave dest unchanged and return false.
bool CopyBounded(char *dest, size_t size, const char *source);
bool AppendBounded(char *dest, size_t size, const char *source);

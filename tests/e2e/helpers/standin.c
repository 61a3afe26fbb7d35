/* Stands in for the app manager: records how it was started, then, when told
 * to, stays running until a release file appears, so a test can see that the
 * launcher has ended before it.
 *
 * STANDIN_RECORD  file to write the record to (required)
 * STANDIN_HOLD    file whose appearance lets it end (optional, 60 s at most)
 * STANDIN_JOURNAL file it appends its command line to, a line per start
 *                 (optional: runs that start it more than once, such as an
 *                 upgrade, show every start in order)
 *
 * Record lines: "cmdline=", "module=", "cwd=", "mark=" (the variable
 * STANDIN_MARK from its environment), "qpc=" (the performance counter when
 * it started), "arguments=" (how many arguments the C runtime splits the
 * command line into, its own name included), "setup-file=" ("found" when the
 * last of them, after its name, names an existing file, "missing" otherwise),
 * "released" after a hold, and "ended". When that file exists it is read as
 * the app manager reads install.ini, with GetPrivateProfileStringA:
 * "component=" ([CEAppManager] Component), "description=" and "cabfiles="
 * (that section's Description and CabFiles), and a line "cabinet=NAME found"
 * or "cabinet=NAME missing" for each cabinet, looked for beside the file. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static void RecordPackage(FILE *out, const char *setupFile) {
    char component[256], description[256], cabFiles[1024];
    GetPrivateProfileStringA("CEAppManager", "Component", "", component, sizeof component, setupFile);
    GetPrivateProfileStringA(component, "Description", "", description, sizeof description, setupFile);
    GetPrivateProfileStringA(component, "CabFiles", "", cabFiles, sizeof cabFiles, setupFile);
    fprintf(out, "component=%s\ndescription=%s\ncabfiles=%s\n", component, description, cabFiles);

    // The cabinets lie beside install.ini, whose own name holds no backslash.
    char folder[MAX_PATH];
    lstrcpynA(folder, setupFile, sizeof folder);
    char *slash = strrchr(folder, '\\');
    if (slash == NULL)
        return;
    slash[1] = '\0';
    for (char *name = strtok(cabFiles, ","); name != NULL; name = strtok(NULL, ",")) {
        while (*name == ' ' || *name == '\t')
            ++name;
        size_t length = strlen(name);
        while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\t'))
            name[--length] = '\0';
        char path[2 * MAX_PATH];
        snprintf(path, sizeof path, "%s%s", folder, name);
        DWORD attributes = GetFileAttributesA(path);
        int exists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        fprintf(out, "cabinet=%s %s\n", name, exists ? "found" : "missing");
    }
}

int main(int argc, char **argv) {
    LARGE_INTEGER started;
    QueryPerformanceCounter(&started);
    char record[MAX_PATH], hold[MAX_PATH], module[MAX_PATH], cwd[MAX_PATH], mark[MAX_PATH], journal[MAX_PATH];
    if (!GetEnvironmentVariableA("STANDIN_RECORD", record, sizeof record))
        return 2;
    module[GetModuleFileNameA(NULL, module, sizeof module) % sizeof module] = '\0';
    cwd[GetCurrentDirectoryA(sizeof cwd, cwd) % sizeof cwd] = '\0';
    mark[GetEnvironmentVariableA("STANDIN_MARK", mark, sizeof mark) % sizeof mark] = '\0';

    if (GetEnvironmentVariableA("STANDIN_JOURNAL", journal, sizeof journal)) {
        FILE *log = fopen(journal, "ab");
        if (log != NULL) {
            fprintf(log, "%s\n", GetCommandLineA());
            fclose(log);
        }
    }
    FILE *out = fopen(record, "wb");
    if (out == NULL)
        return 3;
    DWORD attributes = argc >= 2 ? GetFileAttributesA(argv[argc - 1]) : INVALID_FILE_ATTRIBUTES;
    int found = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    fprintf(out, "cmdline=%s\nmodule=%s\ncwd=%s\nmark=%s\nqpc=%lld\narguments=%d\nsetup-file=%s\n",
            GetCommandLineA(), module, cwd, mark, started.QuadPart, argc, found ? "found" : "missing");
    if (found)
        RecordPackage(out, argv[argc - 1]);
    fflush(out);

    if (GetEnvironmentVariableA("STANDIN_HOLD", hold, sizeof hold)) {
        for (int waited = 0; waited < 600 && GetFileAttributesA(hold) == INVALID_FILE_ATTRIBUTES; ++waited)
            Sleep(100);
        fprintf(out, "released\n");
    }
    fprintf(out, "ended\n");
    fclose(out);
    return 0;
}

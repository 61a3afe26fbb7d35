/* Stands in for the app manager: records how it was started, then, when told
 * to, stays running until a release file appears, so a test can see that the
 * launcher has ended before it.
 *
 * STANDIN_RECORD  file to write the record to (required)
 * STANDIN_HOLD    file whose appearance lets it end (optional, 60 s at most)
 *
 * Record lines: "cmdline=", "module=", "cwd=", "mark=" (the variable
 * STANDIN_MARK from its environment), "qpc=" (the performance counter when
 * it started), "released" after a hold, and "ended". */
#include <stdio.h>
#include <windows.h>

int main(void) {
    LARGE_INTEGER started;
    QueryPerformanceCounter(&started);
    char record[MAX_PATH], hold[MAX_PATH], module[MAX_PATH], cwd[MAX_PATH], mark[MAX_PATH];
    if (!GetEnvironmentVariableA("STANDIN_RECORD", record, sizeof record))
        return 2;
    module[GetModuleFileNameA(NULL, module, sizeof module) % sizeof module] = '\0';
    cwd[GetCurrentDirectoryA(sizeof cwd, cwd) % sizeof cwd] = '\0';
    mark[GetEnvironmentVariableA("STANDIN_MARK", mark, sizeof mark) % sizeof mark] = '\0';

    FILE *out = fopen(record, "wb");
    if (out == NULL)
        return 3;
    fprintf(out, "cmdline=%s\nmodule=%s\ncwd=%s\nmark=%s\nqpc=%lld\n", GetCommandLineA(), module, cwd, mark,
            started.QuadPart);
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

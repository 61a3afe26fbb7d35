/* Starts a program with an exact raw command line, waits for it and prints
 * and returns its exit status, with the performance counter's reading just
 * before the program was started. Arguments are hex-encoded UTF-16LE, so that
 * a path or command line in any script reaches CreateProcessW unchanged:
 *   starter APPLICATION COMMAND-LINE [CURRENT-DIRECTORY]
 * (APPLICATION empty: the program is the command line's first word). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static WCHAR *FromHex(const char *hex) {
    size_t length = strlen(hex) / 4;
    WCHAR *text = calloc(length + 1, sizeof *text);
    for (size_t i = 0; i < length; ++i) {
        unsigned int low, high;
        sscanf(hex + 4 * i, "%2x%2x", &low, &high);
        text[i] = (WCHAR)(low | high << 8);
    }
    return text;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: starter APPLICATION COMMAND-LINE [CURRENT-DIRECTORY]\n");
        return 100;
    }
    /* An empty APPLICATION starts the command line alone, as the shell
     * starts a command it was given as text. */
    WCHAR *application = argv[1][0] ? FromHex(argv[1]) : NULL;
    WCHAR *commandLine = FromHex(argv[2]);
    WCHAR *directory = argc > 3 ? FromHex(argv[3]) : NULL;

    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    LARGE_INTEGER frequency, start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(application, commandLine, NULL, NULL, FALSE, 0, NULL, directory, &startup, &process)) {
        printf("create-failed=%lu\n", GetLastError());
        return 101;
    }
    DWORD status = 102;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    printf("exit=%lu\nstart_qpc=%lld\nqpc_frequency=%lld\n", status, start.QuadPart, frequency.QuadPart);
    return (int)status;
}

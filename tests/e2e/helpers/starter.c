/* Starts a program with an exact raw command line, waits for it and prints
 * and returns its exit status, with the performance counter's reading just
 * before the program was started. Arguments are hex-encoded bytes, so that any
 * byte, in any code page, reaches CreateProcessA unchanged:
 *   starter APPLICATION COMMAND-LINE [CURRENT-DIRECTORY] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static char *FromHex(const char *hex) {
    size_t length = strlen(hex) / 2;
    char *bytes = calloc(length + 1, 1);
    for (size_t i = 0; i < length; ++i)
        sscanf(hex + 2 * i, "%2hhx", (unsigned char *)&bytes[i]);
    return bytes;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: starter APPLICATION COMMAND-LINE [CURRENT-DIRECTORY]\n");
        return 100;
    }
    char *application = FromHex(argv[1]);
    char *commandLine = FromHex(argv[2]);
    char *directory = argc > 3 ? FromHex(argv[3]) : NULL;

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    LARGE_INTEGER frequency, start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessA(application, commandLine, NULL, NULL, FALSE, 0, NULL, directory, &startup, &process)) {
        printf("create-failed=%lu\n", GetLastError());
        return 101;
    }
    DWORD status = 102;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    printf("exit=%lu\nstart_qpc=%lld\nqpc_frequency=%lld\n", status, start.QuadPart, frequency.QuadPart);
    return (int)status;
}

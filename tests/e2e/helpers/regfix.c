/* Sets up the app manager's registration with exact bytes:
 *   regfix delete             no key at all
 *   regfix keyonly            the key, without a default value
 *   regfix set TYPE HEXBYTES  the default value: that type, exactly those bytes */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static const char kKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE";

int main(int argc, char **argv) {
    if (argc < 2)
        return 100;
    LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return 1;
    if (strcmp(argv[1], "delete") == 0)
        return 0;

    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) != ERROR_SUCCESS)
        return 2;
    status = ERROR_SUCCESS;
    if (strcmp(argv[1], "set") == 0 && argc == 4) {
        size_t length = strlen(argv[3]) / 2;
        unsigned char *bytes = calloc(length + 1, 1);
        for (size_t i = 0; i < length; ++i)
            sscanf(argv[3] + 2 * i, "%2hhx", &bytes[i]);
        status = RegSetValueExA(key, NULL, 0, strtoul(argv[2], NULL, 0), bytes, (DWORD)length);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 3;
}

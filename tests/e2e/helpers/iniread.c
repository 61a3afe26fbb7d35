/* Reads keys from a profile file with GetPrivateProfileStringA, as the app
 * manager reads install.ini, and prints one line per key: "=" and the value,
 * or "-" when the function gave its default (no such section or key):
 *   iniread FILE SECTION KEY [SECTION KEY]... */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char **argv) {
    if (argc < 4 || argc % 2 != 0)
        return 100;
    static const char kAbsent[] = "\x01";
    for (int i = 2; i + 1 < argc; i += 2) {
        char value[4096];
        GetPrivateProfileStringA(argv[i], argv[i + 1], kAbsent, value, sizeof value, argv[1]);
        if (strcmp(value, kAbsent) == 0)
            printf("-\n");
        else
            printf("=%s\n", value);
    }
    return 0;
}

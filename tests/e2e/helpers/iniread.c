/* Reads keys from a profile file with GetPrivateProfileStringA, as the app
 * manager reads install.ini, and prints one line per key: "=" and the value,
 * or "-" when the function gave its default (no such section or key):
 *   iniread FILE SECTION KEY [SECTION KEY]...
 * or, for many files in one process, reads a list whose lines each name a
 * file, a section and a key in hex (the bytes in the ANSI code page, apart
 * by blanks) and prints "=" and the value in hex, or "-", for each:
 *   iniread @LIST */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static const char kAbsent[] = "\x01";

static int ReadHex(const char *hex, char *out, size_t size) {
    size_t length = strlen(hex) / 2;
    if (length >= size)
        return 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned int byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return 0;
        out[i] = (char)byte;
    }
    out[length] = '\0';
    return 1;
}

static int ReadList(const char *path) {
    FILE *list = fopen(path, "r");
    if (list == NULL)
        return 101;
    static char line[200000], file[MAX_PATH], section[65536], key[65536], value[65536];
    static char hexFile[2 * MAX_PATH + 2], hexSection[140000], hexKey[140000];
    while (fgets(line, sizeof line, list)) {
        if (sscanf(line, "%521s %139999s %139999s", hexFile, hexSection, hexKey) != 3 ||
            !ReadHex(hexFile, file, sizeof file) || !ReadHex(hexSection, section, sizeof section) ||
            !ReadHex(hexKey, key, sizeof key))
            return 102;
        GetPrivateProfileStringA(section, key, kAbsent, value, sizeof value, file);
        if (strcmp(value, kAbsent) == 0) {
            printf("-\n");
            continue;
        }
        printf("=");
        for (const unsigned char *p = (const unsigned char *)value; *p; ++p)
            printf("%02x", *p);
        printf("\n");
    }
    fclose(list);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && argv[1][0] == '@')
        return ReadList(argv[1] + 1);
    if (argc < 4 || argc % 2 != 0)
        return 100;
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

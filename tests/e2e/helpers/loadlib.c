/* Loads a DLL by name, the way a system DLL loads a helper, and prints where
 * it came from:  loadlib NAME  ->  loaded=PATH  or  load-failed=ERROR */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
    if (argc != 2)
        return 100;
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == NULL) {
        printf("load-failed=%lu\n", GetLastError());
        return 1;
    }
    char path[MAX_PATH];
    path[GetModuleFileNameA(module, path, sizeof path) % sizeof path] = '\0';
    printf("loaded=%s\n", path);
    return 0;
}

/* A DLL planted beside the launcher under a system DLL's name. When it is
 * loaded, it leaves C:\records\planted-NAME (NAME: the file name it was
 * loaded under) holding the path of the program that loaded it. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    char self[MAX_PATH], program[MAX_PATH], marker[MAX_PATH + 32];
    self[GetModuleFileNameA(instance, self, sizeof self) % sizeof self] = '\0';
    program[GetModuleFileNameA(NULL, program, sizeof program) % sizeof program] = '\0';
    const char *name = strrchr(self, '\\') != NULL ? strrchr(self, '\\') + 1 : self;
    snprintf(marker, sizeof marker, "C:\\records\\planted-%s", name);
    HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(file, program, (DWORD)strlen(program), &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}

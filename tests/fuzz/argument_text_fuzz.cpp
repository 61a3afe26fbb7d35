// Any command line as Windows holds it: the argument text is the suffix that
// follows the name and its blanks, and the mode follows from it.
#include "tests/fuzz/fuzz_check.h"

// Where the argument text starts, worked out on its own from the rule.
static size_t ExpectedStart(const std::wstring &line) {
    size_t i = 0;
    bool quoted = false;
    for (; i < line.size() && (quoted || line[i] > L' '); ++i) {
        if (line[i] == L'"')
            quoted = !quoted;
    }
    while (i < line.size() && line[i] <= L' ')
        ++i;
    return i;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetFake(input);
    static const wchar_t kAlphabet[] = L" \t\x01\"a\\.\u3000\u00A0\uFF02\uFF0F\u041F\u8868";
    fake.commandLine = ConsumeWideString(input, 2048, kAlphabet);
    const std::wstring &line = fake.commandLine;

    const wchar_t *text = GetArgumentText(line.c_str());
    FUZZ_CHECK(text >= line.c_str() && text <= line.c_str() + line.size());
    size_t start = static_cast<size_t>(text - line.c_str());
    FUZZ_CHECK(start == ExpectedStart(line));
    FUZZ_CHECK(text[0] == L'\0' || text[0] > L' ');

    // The whole run starts the app manager in the mode the text gives.
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.modulePath = L"C:\\Pkg\\Install.exe";
    FUZZ_CHECK(RunLauncherOnFake() == 0);
    FUZZ_CHECK(fake.started.size() == 1);
    const char *argument = text[0] == L'\0' ? "\"C:\\Pkg\\install.ini\"" : "\"Uninstall\"";
    FUZZ_CHECK(fake.started[0].commandLine == std::string("C:\\Sync\\CEAPPMGR.EXE ") + argument);
    return 0;
}

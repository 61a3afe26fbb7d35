// Any command line as Windows holds it: the argument text is the suffix that
// follows the name and its blanks, and the mode follows from it. A command
// line that is the launcher's own path, blanks and all, without quotes,
// installs.
#include <cwctype>

#include "tests/fuzz/fuzz_check.h"

static bool IsBlank(wchar_t c) {
    return static_cast<unsigned int>(c) <= L' ';
}

// The oracle below feeds the fuzzer no coverage: it is no code under test.
#define ORACLE __attribute__((no_sanitize("coverage")))

// Whether the line's first length characters name the launcher's own file
// on the fake machine, asked of the fake's file system directly: relative
// to the current directory, with .exe added to a last part without an
// extension, in any case.
ORACLE static bool NamesOwnFile(const std::wstring &line, size_t length) {
    static std::wstring text;  // kept from call to call: no allocation per prefix
    text.assign(line, 0, length);
    size_t lastPart = text.find_last_of(L"\\/");
    if (text.find(L'.', lastPart == std::wstring::npos ? 0 : lastPart) == std::wstring::npos)
        text += L".exe";
    wchar_t full[MAX_PATH], named[MAX_PATH];
    if (!platform::GetFullPathNameW(text.c_str(), full, MAX_PATH) ||
        !platform::GetLongPathNameW(full, named, MAX_PATH))
        return false;
    const std::wstring &own = fake.modulePath;
    if (std::wcslen(named) != own.size())
        return false;
    for (size_t i = 0; i < own.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(named[i])) != std::towupper(static_cast<wint_t>(own[i])))
            return false;
    }
    return true;
}

// Where the argument text starts, worked out on its own from the rule: an
// unquoted line's shortest prefix before a space or tab (or at its end) that
// names the launcher, else the name up to a blank outside quotes.
ORACLE static size_t ExpectedStart(const std::wstring &line) {
    size_t i = 0;
    bool found = false;
    if (!line.empty() && line[0] != L'"' && !IsBlank(line[0])) {
        for (size_t end = 1; end <= line.size() && end < MAX_PATH; ++end) {
            if (line[end - 1] == L'"')
                break;
            if ((end == line.size() || line[end] == L' ' || line[end] == L'\t') &&
                NamesOwnFile(line, end)) {
                i = end;
                found = true;
                break;
            }
        }
    }
    bool quoted = false;
    for (; !found && i < line.size() && (quoted || line[i] > L' '); ++i) {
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
    // The launcher lives in a folder whose name may hold blanks inside it.
    std::wstring folder;
    for (size_t length = input.ConsumeIntegralInRange<size_t>(0, 40); folder.size() < length;)
        folder += L"ab Z."[input.ConsumeIntegralInRange(0, 4)];
    folder.erase(0, folder.find_first_not_of(L" ."));
    folder.erase(folder.find_last_not_of(L" .") + 1);
    if (folder.empty())
        folder = L"a";
    fake.modulePath = L"C:\\" + folder + L"\\Install.exe";
    fake.currentDirectory = input.ConsumeBool() ? L"C:\\" + folder : L"C:\\Work";

    // Either any line, or the launcher's own path unquoted, in any case,
    // maybe relative or without its extension, and then any text.
    bool ownPath = input.ConsumeBool();
    std::wstring line;
    if (ownPath) {
        line = fake.modulePath;
        if (input.ConsumeBool()) {
            line.erase(0, 3);
            fake.currentDirectory = L"C:\\";
        }
        if (input.ConsumeBool())
            line.resize(line.size() - 4);
        for (wchar_t &c : line) {
            if (input.ConsumeBool())
                c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        }
    }
    size_t pathLength = line.size();
    line += ConsumeWideString(input, 2048, kAlphabet);
    fake.commandLine = line;

    const wchar_t *text = GetArgumentText(line.c_str());
    FUZZ_CHECK(text >= line.c_str() && text <= line.c_str() + line.size());
    size_t start = static_cast<size_t>(text - line.c_str());
    FUZZ_CHECK(start == ExpectedStart(line));
    FUZZ_CHECK(text[0] == L'\0' || text[0] > L' ');
    // The launcher's own path, blanks and all, is its name: only what follows
    // it (behind a space or a tab) decides the mode.
    if (ownPath && (pathLength == line.size() || line[pathLength] == L' ' || line[pathLength] == L'\t')) {
        size_t textStart = pathLength;
        while (textStart < line.size() && IsBlank(line[textStart]))
            ++textStart;
        FUZZ_CHECK(start == textStart);
    }

    // The whole run starts the app manager in the mode the text gives.
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    FUZZ_CHECK(RunLauncherOnFake() == 0);
    FUZZ_CHECK(fake.started.size() == 1);
    std::string setupFile = "\"C:\\" + std::string(folder.begin(), folder.end()) + "\\install.ini\"";
    const char *argument = text[0] == L'\0' ? setupFile.c_str() : "\"Uninstall\"";
    FUZZ_CHECK(fake.started[0].commandLine == std::string("C:\\Sync\\CEAPPMGR.EXE ") + argument);
    return 0;
}

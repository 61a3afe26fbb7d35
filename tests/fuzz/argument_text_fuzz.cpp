// Any command line: the argument text is the suffix that follows the name and
// its blanks, and the mode follows from it.
#include "tests/fuzz/fuzz_check.h"

// Where the argument text starts, worked out on its own from the rule.
static size_t ExpectedStart(const std::string &line) {
    size_t i = 0;
    bool quoted = false;
    while (i < line.size() && (quoted || static_cast<unsigned char>(line[i]) > ' ')) {
        if (line[i] == '"')
            quoted = !quoted;
        i += CharacterLength(line, i);
    }
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ')
        ++i;
    return i;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetFake(input);
    fake.commandLine = ConsumeCString(input, 4096);
    const std::string &line = fake.commandLine;

    const char *text = GetArgumentText(line.c_str());
    FUZZ_CHECK(text >= line.c_str() && text <= line.c_str() + line.size());
    size_t start = static_cast<size_t>(text - line.c_str());
    FUZZ_CHECK(start == ExpectedStart(line));
    FUZZ_CHECK(text[0] == '\0' || static_cast<unsigned char>(text[0]) > ' ');

    // The whole run starts the app manager in the mode the text gives.
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.modulePath = "C:\\Pkg\\Install.exe";
    FUZZ_CHECK(RunLauncherOnFake() == 0);
    FUZZ_CHECK(fake.started.size() == 1);
    const char *argument = text[0] == '\0' ? "\"C:\\Pkg\\install.ini\"" : "\"Uninstall\"";
    FUZZ_CHECK(fake.started[0].commandLine == std::string("C:\\Sync\\CEAPPMGR.EXE ") + argument);
    return 0;
}

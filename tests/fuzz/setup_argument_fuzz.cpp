// Any module path and read result: a formed argument is never cut and is
// exactly a quote, the launcher's directory ending in a separator,
// install.ini and a quote; or the quoted word Uninstall.
#include "tests/fuzz/fuzz_check.h"

// The length of the directory part, through its last separator; 0 for none.
static size_t DirectoryLength(const std::string &path) {
    size_t length = 0;
    for (size_t i = 0; i < path.size(); i += CharacterLength(path, i)) {
        if (path[i] == '\\' || path[i] == '/')
            length = i + 1;
    }
    return length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetFake(input);
    LaunchMode mode = input.ConsumeBool() ? Uninstall : Install;
    fake.moduleReadFails = input.ConsumeProbability<float>() < 0.05f;
    fake.modulePath = ConsumeCString(input, 400);

    char argument[MAX_PATH];
    bool formed = BuildSetupArgument(mode, argument);

    if (mode == Uninstall) {
        FUZZ_CHECK(formed && std::string(argument) == "\"Uninstall\"");
        return 0;
    }
    const std::string &module = fake.modulePath;
    size_t directory = DirectoryLength(module);
    bool readWhole = !fake.moduleReadFails && !module.empty() && module.size() < MAX_PATH;
    FUZZ_CHECK(formed == (readWhole && directory > 0 && directory <= 246));
    if (formed)
        FUZZ_CHECK(std::string(argument) == "\"" + module.substr(0, directory) + "install.ini\"");
    return 0;
}

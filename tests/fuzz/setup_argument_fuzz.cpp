// Any module path, code page and short form: a formed argument is never cut
// and is exactly a quote, the launcher's directory ending in a separator,
// install.ini and a quote; or the quoted word Uninstall. The directory is the
// exact ANSI spelling of the directory where the argument fits, or else of its
// short form: no byte of it came from a best-fit look-alike or a default
// character, and a spelling that fits is never passed over.
#include "tests/fuzz/fuzz_check.h"

// The length of the directory part, through its last separator; 0 for none.
static size_t DirectoryLength(const std::wstring &path) {
    size_t length = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == L'\\' || path[i] == L'/')
            length = i + 1;
    }
    return length;
}

static const wchar_t kAlphabet[] = L"C:\\/ a.~_\u00E9\u8868\u30BD\u041F\uFF02\uFF0F";

// A path as Windows gives it: file names hold no quote and no question mark,
// so any in the argument would have come from a conversion.
static std::wstring ConsumePath(FuzzedDataProvider &input, size_t maxLength) {
    std::wstring path = ConsumeWideString(input, maxLength, kAlphabet);
    for (wchar_t &character : path) {
        if (character == L'"' || character == L'?')
            character = L'_';
    }
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetFake(input);
    LaunchMode mode = input.ConsumeBool() ? Uninstall : Install;
    fake.moduleReadFails = input.ConsumeProbability<float>() < 0.05f;
    fake.shortPathFails = input.ConsumeProbability<float>() < 0.1f;
    bool hasShortForm = input.ConsumeBool();
    // Like Windows', a directory's short form ends in a separator as it does.
    std::wstring shortForm = ConsumePath(input, 300) + L"\\";
    fake.modulePath = ConsumePath(input, 400);

    const std::wstring &module = fake.modulePath;
    std::wstring directory = module.substr(0, DirectoryLength(module));
    if (hasShortForm)
        fake.shortPaths[directory] = shortForm;

    char argument[MAX_PATH];
    bool formed = BuildSetupArgument(mode, argument);

    if (mode == Uninstall) {
        FUZZ_CHECK(formed && std::string(argument) == "\"Uninstall\"");
        return 0;
    }

    // The one directory spelling that may be handed over, if any: the exact
    // long form where the whole argument fits, else the exact short form
    // where it fits.
    bool readWhole = !fake.moduleReadFails && !module.empty() && module.size() < MAX_PATH;
    bool longExact, shortExact;
    std::string longSpelling = SpellInAnsi(directory, &longExact);
    std::wstring shortDirectory = hasShortForm ? shortForm : directory;
    std::string shortSpelling = SpellInAnsi(shortDirectory, &shortExact);
    bool longFits = longExact && longSpelling.size() <= 246;
    bool shortFits = !fake.shortPathFails && shortDirectory.size() < MAX_PATH && shortExact &&
                     shortSpelling.size() <= 246;
    const std::string &spelling = longFits ? longSpelling : shortSpelling;
    bool spelled = readWhole && !directory.empty() && (longFits || shortFits);

    FUZZ_CHECK(formed == spelled);
    if (formed) {
        std::string text(argument);
        FUZZ_CHECK(text == "\"" + spelling + "install.ini\"");
        FUZZ_CHECK(text.find('?') == std::string::npos);
        FUZZ_CHECK(text.find('"', 1) == text.size() - 1);
        char separator = text[text.size() - 13];
        FUZZ_CHECK(separator == '\\' || separator == '/');
    }
    return 0;
}

// Any registry state: the lookup reads nothing past what the registry gave,
// always closes the key, and yields a terminated path that fits its buffer.
#include <memory>

#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetFake(input);
    fake.keyExists = input.ConsumeBool();
    fake.valueExists = input.ConsumeBool();
    fake.valueType = input.ConsumeIntegral<uint32_t>();
    bool misreports = input.ConsumeProbability<float>() < 0.1f;
    if (misreports)
        fake.reportedSize = input.ConsumeIntegralInRange<long long>(0, 1000);
    fake.valueData = input.ConsumeRemainingBytesAsString();

    // A buffer of exactly MAX_PATH bytes on the heap, so that the sanitizer
    // sees any byte touched past it.
    std::unique_ptr<char[]> buffer(new char[MAX_PATH]);
    char(&path)[MAX_PATH] = *reinterpret_cast<char(*)[MAX_PATH]>(buffer.get());
    bool expandable;
    bool found = FindAppManager(path, &expandable);

    FUZZ_CHECK(fake.openKeys == 0);
    const std::string &value = fake.valueData;
    if (found) {
        // What the buffer held: the value's bytes, then the fake's filler.
        std::string held = (value + std::string(MAX_PATH, 'X')).substr(0, MAX_PATH);
        std::string text(path);  // stops at a NUL within the buffer, or the sanitizer stops it
        FUZZ_CHECK(text.size() < MAX_PATH);
        FUZZ_CHECK(StartsWith(held, text));
        FUZZ_CHECK(expandable == (fake.valueType == platform::REG_EXPAND_SZ));
        if (misreports)
            FUZZ_CHECK(text.size() <= static_cast<size_t>(fake.reportedSize));
    }
    if (!misreports) {
        size_t end = value.find('\0');
        bool fits = value.size() <= MAX_PATH && (end != std::string::npos || value.size() < MAX_PATH);
        FUZZ_CHECK(found == (fake.keyExists && fake.valueExists && fits));
        if (found)
            FUZZ_CHECK(std::string(path) == value.substr(0, end));
    }
    return 0;
}

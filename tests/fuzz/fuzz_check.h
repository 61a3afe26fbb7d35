// What the fuzz targets share: a property check that stops the run, and the
// double-byte code page switched on or off by the input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/launcher.h"
#include "tests/fake/fake_windows.h"

#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

// A fresh machine, double-byte or not as the input says.
inline void ResetFake(FuzzedDataProvider &input) {
    fake = FakeWindows();
    if (input.ConsumeBool())
        UseCodePage932();
}

// Bytes up to the first NUL: what a C string of the input holds.
inline std::string ConsumeCString(FuzzedDataProvider &input, size_t maxLength) {
    std::string text = input.ConsumeRandomLengthString(maxLength);
    return text.substr(0, text.find('\0'));
}

// Steps over one character the way the ANSI code page reads it.
inline size_t CharacterLength(const std::string &text, size_t i) {
    bool lead = fake.leadBytes[static_cast<unsigned char>(text[i])];
    return lead && i + 1 < text.size() ? 2 : 1;
}

inline bool StartsWith(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

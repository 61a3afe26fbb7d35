// What the fuzz targets share: a property check that stops the run, and the
// double-byte code page switched on or off by the input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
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

// A wide string of Windows' 16-bit units, up to the first NUL: each unit is
// either any value or, more often, one of alphabet's characters.
inline std::wstring ConsumeWideString(FuzzedDataProvider &input, size_t maxLength, const wchar_t *alphabet) {
    std::wstring text;
    size_t letters = std::wcslen(alphabet);
    while (text.size() < maxLength && input.remaining_bytes() > 0) {
        uint8_t choice = input.ConsumeIntegral<uint8_t>();
        wchar_t unit = choice < 0xC0 ? alphabet[choice % letters] : input.ConsumeIntegral<uint16_t>();
        if (unit == L'\0' || choice == 0xFF)
            break;
        text += unit;
    }
    return text;
}

// The fake code page's spelling of text, and whether every character has one.
inline std::string SpellInAnsi(const std::wstring &text, bool *exact) {
    std::string ansi;
    *exact = true;
    for (wchar_t character : text) {
        bool characterExact;
        ansi += SpellInAnsi(character, &characterExact);
        *exact = *exact && characterExact;
    }
    return ansi;
}

inline bool StartsWith(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

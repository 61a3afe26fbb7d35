/*
 * Helpers for NUL-terminated ANSI text: stepping over double-byte characters, measuring length,
 * and copying or appending within a fixed size.
 */
#include "launcher/launcher.h"

const char *NextCharacter(const char *text) {
    if (platform::IsDBCSLeadByte(static_cast<unsigned char>(text[0])) && text[1] != '\0')
        return text + 2;
    return text + 1;
}

size_t LengthOf(const char *text) {
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

bool AppendBounded(char *dest, size_t size, const char *source) {
    size_t start = LengthOf(dest);
    size_t length = LengthOf(source);
    // With size 10 and dest "abc", a 6-byte source fits exactly (3 + 6 + NUL); a 7-byte one fails
    // and dest stays as it was.
    if (start >= size || length >= size - start)
        return false;
    for (size_t i = 0; i <= length; ++i)
        dest[start + i] = source[i];
    return true;
}

bool CopyBounded(char *dest, size_t size, const char *source) {
    if (LengthOf(source) >= size)
        return false;
    dest[0] = '\0';
    return AppendBounded(dest, size, source);
}

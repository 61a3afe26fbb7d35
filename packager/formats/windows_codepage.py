"""Text in Windows' ANSI code pages, as Windows' own tables read and write
it: code page 1252 maps the five bytes Python's table leaves out (0x81,
0x8D, 0x8F, 0x90, 0x9D) to the code points of the same number, both ways."""

UNDEFINED_1252 = (0x81, 0x8D, 0x8F, 0x90, 0x9D)
_DECODE_1252 = {b: chr(b) if b in UNDEFINED_1252 else bytes([b]).decode("cp1252") for b in range(256)}
_ENCODE_1252 = {ord(c): bytes([b]) for b, c in _DECODE_1252.items()}
# Code pages whose characters take one or two bytes.
DOUBLE_BYTE = {"cp932", "cp936", "cp949", "cp950"}


def decode(raw, codepage):
    """Bytes in a code page (default 1252) as text; in other code pages a
    sequence it does not define becomes U+FFFD."""
    codepage = codepage or "cp1252"
    if codepage == "cp1252":
        return raw.decode("ascii") if raw.isascii() else "".join(_DECODE_1252[b] for b in raw)
    return raw.decode(codepage, errors="replace")


def encode(text, codepage):
    """Text in a code page (default 1252), a character it lacks as '?'."""
    codepage = codepage or "cp1252"
    if codepage == "cp1252":
        return b"".join(_ENCODE_1252.get(ord(c), b"?") for c in text)
    return text.encode(codepage, errors="replace")


def undefined_sequence(raw, codepage):
    """Whether a line's bytes hold what a double-byte code page does not
    define: a lead byte at its end or before a byte that cannot follow it,
    or a pair no character has."""
    if codepage not in DOUBLE_BYTE:
        return False
    try:
        raw.decode(codepage)
    except UnicodeDecodeError:
        return True
    return False

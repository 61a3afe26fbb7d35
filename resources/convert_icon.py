"""Converts a packager's picture into the two images the launcher's icon
holds, as RGBA PNGs that icotool then packs: 32x32 and 16x16.
Usage: convert_icon.py PICTURE OUT32.png OUT16.png

PICTURE is a PNG, or an ICO whose largest image is taken. A picture that is
not square is centred on a transparent square; one smaller than 32 pixels is
scaled up, with a note. Bad input gives one line beginning "build:" and exit
status 1. The PNGs carry no time or path: icotool stores only their pixels,
so the same picture always gives the same icon."""
import os
import subprocess
import sys

SIGNATURES = {b"\x89PNG\r\n\x1a\n": "PNG", b"\x00\x00\x01\x00": "ICO"}


def fail(picture, reason):
    print(f"build: {picture}: {reason}", file=sys.stderr)
    sys.exit(1)


def largest_image(picture):
    """The index, width and height of the picture's largest image."""
    listed = subprocess.run(["identify", "-format", "%w %h\n", picture], capture_output=True, text=True)
    sizes = []
    for line in listed.stdout.splitlines():
        width, _, height = line.partition(" ")
        if width.isdigit() and height.isdigit():
            sizes.append((int(width), int(height)))
    if listed.returncode != 0 or not sizes:
        fail(picture, "ImageMagick cannot read it (damaged, or a kind of image it does not know)")
    index = max(range(len(sizes)), key=lambda i: sizes[i][0] * sizes[i][1])
    return index, sizes[index]


def main(picture, out32, out16):
    if not os.path.exists(picture):
        fail(picture, "no such file")
    if not os.path.isfile(picture):
        fail(picture, "not a file")
    try:
        with open(picture, "rb") as f:
            start = f.read(8)
    except OSError as error:
        fail(picture, f"cannot be read ({error.strerror})")
    if not any(start.startswith(signature) for signature in SIGNATURES):
        fail(picture, "not a picture: give a PNG or an ICO")

    index, (width, height) = largest_image(picture)
    if max(width, height) < 32:
        print(f"build: note: {picture} is {width}x{height}; scaled up to 32x32", file=sys.stderr)
    side = max(width, height)
    for size, out in ((32, out32), (16, out16)):
        converted = subprocess.run(
            ["convert", f"{picture}[{index}]", "-alpha", "set", "-background", "none",
             "-gravity", "center", "-extent", f"{side}x{side}", "-resize", f"{size}x{size}!",
             "-strip", "-define", "png:exclude-chunks=date,time", f"PNG32:{out}"],
            capture_output=True, text=True)
        if converted.returncode != 0:
            fail(picture, "ImageMagick cannot convert it: " + (converted.stderr.strip().splitlines() or ["?"])[0])


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: convert_icon.py PICTURE OUT32.png OUT16.png")
    main(*sys.argv[1:])

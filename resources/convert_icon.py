"""Converts a packager's picture into the two images the launcher's icon
holds, as RGBA PNGs that icotool then packs: 32x32 and 16x16.
Usage: convert_icon.py PICTURE OUT32.png OUT16.png

Messages name the picture as a file name.txt beside it says (the packager's
own path, of which PICTURE is a copy), or else as PICTURE.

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


def largest_image(source, picture):
    """The index, width and height of the picture's largest image."""
    listed = subprocess.run(["identify", "-format", "%w %h\n", source], capture_output=True, text=True)
    sizes = []
    for line in listed.stdout.splitlines():
        width, _, height = line.partition(" ")
        if width.isdigit() and height.isdigit():
            sizes.append((int(width), int(height)))
    if listed.returncode != 0 or not sizes:
        fail(picture, "ImageMagick cannot read it (damaged, or a kind of image it does not know)")
    index = max(range(len(sizes)), key=lambda i: sizes[i][0] * sizes[i][1])
    return index, sizes[index]


def shown_name(path):
    try:
        with open(os.path.join(os.path.dirname(path), "name.txt")) as f:
            return f.read().rstrip("\n")
    except OSError:
        return path


def main(path, out32, out16):
    picture = shown_name(path)
    if not os.path.exists(path):
        fail(picture, "no such file")
    if not os.path.isfile(path):
        fail(picture, "not a file")
    try:
        with open(path, "rb") as f:
            start = f.read(8)
    except OSError as error:
        fail(picture, f"cannot be read ({error.strerror})")
    kinds = [kind for signature, kind in SIGNATURES.items() if start.startswith(signature)]
    if not kinds:
        fail(picture, "not a picture: give a PNG or an ICO")
    if kinds[0] == "ICO" and int.from_bytes(start[4:6], "little") == 0:
        fail(picture, "an ICO that holds no images")
    # The format named before the path: ImageMagick then reads the name as a
    # file's name, never as a pattern of frames (x%d.png) or another format.
    source = f"{kinds[0]}:{path}"

    index, (width, height) = largest_image(source, picture)
    if max(width, height) < 32:
        print(f"build: note: {picture} is {width}x{height}; scaled up to 32x32", file=sys.stderr)
    for size, out in ((32, out32), (16, out16)):
        # Scaled to fit first, then centred on a transparent square: a
        # panorama is never widened to a huge canvas.
        converted = subprocess.run(
            ["convert", f"{source}[{index}]", "-alpha", "set", "-background", "none",
             "-resize", f"{size}x{size}", "-gravity", "center", "-extent", f"{size}x{size}",
             "-strip", "-define", "png:exclude-chunks=date,time", f"PNG32:{out}"],
            capture_output=True, text=True)
        if converted.returncode != 0:
            reason = (converted.stderr.strip().splitlines() or ["?"])[0].replace(path, picture)
            fail(picture, "ImageMagick cannot convert it: " + reason.removeprefix("convert: "))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: convert_icon.py PICTURE OUT32.png OUT16.png")
    main(*sys.argv[1:])

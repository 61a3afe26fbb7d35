"""Times scripts/make-cabinet on 900 files of 100 KB against the least any
cabinet builder must do: gcab alone packing the same files with the same
compression, and the SHA-256 of the result. Prints both medians and their
ratio, stored and MSZIP, and make-cabinet's peak memory."""
import hashlib
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES, SIZE, RUNS = 900, 100 * 1024, 5


def timed(command, cwd):
    start = time.monotonic()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def gcab_alone(work, compress):
    names = [f"f{i:03d}.bin" for i in range(FILES)]
    out = os.path.join(work, "alone.cab")
    seconds = timed(["gcab", "-c", *(["-z"] if compress else []), "-n", out, *names], os.path.join(work, "files"))
    start = time.monotonic()
    digest = hashlib.sha256()
    with open(out, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return seconds + time.monotonic() - start


def main():
    with tempfile.TemporaryDirectory(prefix="bench-cabinet-") as work:
        files = os.path.join(work, "files")
        os.makedirs(files)
        for i in range(FILES):
            with open(os.path.join(files, f"f{i:03d}.bin"), "wb") as f:
                f.write(os.urandom(SIZE // 2) + bytes(SIZE // 2))
        lines = "".join(f"f{i:03d}.bin,,,0\r\n" for i in range(FILES))
        with open(os.path.join(work, "Bench.inf"), "w", newline="") as f:
            f.write("[Version]\r\nSignature = \"$Windows NT$\"\r\nProvider = \"Bench\"\r\nCESignature = "
                    "\"$Windows CE$\"\r\n[CEStrings]\r\nAppName = \"Bench\"\r\nInstallDir = %CE1%\\%AppName%\r\n"
                    "[DefaultInstall]\r\nCopyFiles = Files\r\n[DestinationDirs]\r\nFiles = 0, %InstallDir%\r\n"
                    "[SourceDisksNames]\r\n1 = ,\"Files\",,files\r\n[SourceDisksFiles]\r\n" +
                    "".join(f"f{i:03d}.bin = 1\r\n" for i in range(FILES)) + "[Files]\r\n" + lines)
        make = [os.path.join(TOP, "scripts", "make-cabinet"), "--out", os.path.join(work, "out")]
        for label, compress in (("stored", False), ("MSZIP", True)):
            ours = [timed(make + (["--compress"] if compress else []) + ["Bench.inf"], work) for _ in range(RUNS)]
            alone = [gcab_alone(work, compress) for _ in range(RUNS)]
            ratio = statistics.median(ours) / statistics.median(alone)
            print(f"{label}: make-cabinet {statistics.median(ours):.2f} s, gcab alone and SHA-256 "
                  f"{statistics.median(alone):.2f} s, ratio {ratio:.2f}")
        print(f"make-cabinet's peak memory: {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024} MB "
              "(the largest of every process run here)")


if __name__ == "__main__":
    sys.exit(main())

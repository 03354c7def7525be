#!/usr/bin/env python3
"""The driver bundle as the sound server reads it: its property list names the
executable and maps the plug-in type to our factory."""
import pathlib
import plistlib
import sys

PLUGIN_TYPE = "443ABAB8-E7B3-491A-B985-BEB9187030DB"


def main(bundle: str, factory_uuid: str) -> int:
    contents = pathlib.Path(bundle) / "Contents"
    with open(contents / "Info.plist", "rb") as f:
        info = plistlib.load(f)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append(f"{what}: {got!r}, expected {want!r}")

    expect("CFBundleIdentifier", info.get("CFBundleIdentifier"), "com.varnholt.quellora.audio")
    expect("CFBundlePackageType", info.get("CFBundlePackageType"), "BNDL")
    expect("CFBundleExecutable", info.get("CFBundleExecutable"), "QuelloraAudio")
    expect("CFPlugInTypes", info.get("CFPlugInTypes"), {PLUGIN_TYPE: [factory_uuid]})
    expect("CFPlugInFactories", info.get("CFPlugInFactories"),
           {factory_uuid: "QuelloraAudio_Create"})
    executable = contents / "MacOS" / str(info.get("CFBundleExecutable"))
    if not executable.is_file():
        problems.append(f"missing {executable}")
    elif executable.read_bytes()[:4] != b"\x7fELF":
        problems.append(f"{executable} is not a shared library")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

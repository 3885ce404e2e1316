"""Every C++ file that converts Python text to std::string sees nanobind's
string caster. Without it the conversion compiles against the caster for bound
C++ types, and one inline function then has two different bodies in one
module: which one the linker keeps depends on the build (a sanitizer build
failed to import modules that way)."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
INCLUDE_DIRS = [SRC / "support" / "include", SRC / "core", SRC]
CASTER = "nanobind/stl/string.h"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
STRING_CAST = re.compile(r"\bcast\s*<\s*std::string\s*>")


def resolve(name, beside):
    for folder in [beside, *INCLUDE_DIRS]:
        path = folder / name
        if path.is_file():
            return path
    return None


def sees_caster(path, seen):
    if path in seen:
        return False
    seen.add(path)
    for name in INCLUDE.findall(path.read_text()):
        if name == CASTER:
            return True
        header = resolve(name, path.parent)
        if header is not None and sees_caster(header, seen):
            return True
    return False


SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".h") and STRING_CAST.search(p.read_text()))


def test_the_check_finds_the_conversions():
    assert len(SOURCES) > 10


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_string_conversions_see_the_string_caster(path):
    assert sees_caster(path, set()), f"{path.relative_to(ROOT)} casts to std::string without {CASTER}"

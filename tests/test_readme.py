"""Every call the README writes names its parameters as the package does.

The README is read as written: Python code blocks are parsed with `ast`; in
the prose, every inline code span is scanned for calls `name(arg, kw=value)`.
Each called name is resolved to the package's public object (a function, a
class, or a method such as `TrtFaceDetection.get`; a bare `get(...)` is the
method of the class called last in the same paragraph), and what the call
writes is checked against `inspect.signature`: every keyword is a parameter
of that name, no more positional arguments than there are positional
parameters, and in the prose, where a positional argument written as a plain
identifier names the parameter, that it is the parameter's own name. In code
blocks positional identifiers are the example's variables and are not
compared. Indented blocks hold shell commands and are skipped."""
import ast
import importlib
import inspect
import pathlib
import re
from dataclasses import dataclass

import pytest

from surfacekit import public_names

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# Calls the README writes that are not the package's own callables: the
# caller's variables in prose examples.
NOT_OURS = {"upscaler.get"}

IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
CALL = re.compile(r"(?<!\w)((?:[A-Za-z_]\w*\.)*[A-Za-z_]\w*)\(")
KEYWORD = re.compile(r"([A-Za-z_]\w*)\s*=(?!=)")


@dataclass
class Call:
    name: str  # dotted, as resolved ("TrtUpscaler.get" for a chained call)
    positional: list  # identifier text, or None for any other expression
    keywords: list
    var_keywords: bool  # `**name` written
    open_ended: bool  # `...` or `*name` written: what follows is not counted
    names_positionals: bool  # prose: positional identifiers name parameters
    where: str


# ---- reading the README -----------------------------------------------------------------

def split_readme(text):
    """(Python code blocks, prose paragraphs): fenced blocks tagged python,
    and the rest without indented or other fenced blocks, cut at blank lines
    and list items."""
    code, prose, lines = [], [], text.splitlines()
    paragraph, fence, block = [], None, []

    def close_paragraph():
        if paragraph:
            prose.append("\n".join(paragraph))
            paragraph.clear()

    previous_blank = True
    for line in lines:
        if fence is not None:
            if line.startswith("```"):
                if fence == "python":
                    code.append("\n".join(block))
                fence, block = None, []
            else:
                block.append(line)
            continue
        if line.startswith("```"):
            close_paragraph()
            fence = line[3:].strip()
            continue
        if not line.strip():
            close_paragraph()
            previous_blank = True
            continue
        if line.startswith("    ") and previous_blank and not paragraph:
            continue  # an indented block: shell commands
        if line.startswith("- "):
            close_paragraph()
        paragraph.append(line)
        previous_blank = False
    close_paragraph()
    return code, prose


def split_arguments(text):
    """The top-level comma-separated parts of an argument list."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def closing_paren(text, start):
    """Index of the parenthesis that closes the one at `start`, or None."""
    depth = 0
    for i in range(start, len(text)):
        depth += text[i] == "("
        depth -= text[i] == ")"
        if depth == 0:
            return i
    return None


def prose_calls(paragraph):
    """The calls written in the inline code spans of one paragraph, in order;
    a call chained onto another (`Class(...).get(...)`) is named after the
    first one's callable, a bare lower-case name after the class called last."""
    calls, last_class = [], None
    for span in re.findall(r"`([^`]+)`", paragraph):
        span = " ".join(span.split())
        ended = {}  # index of a call's closing parenthesis -> its name
        for match in CALL.finditer(span):
            name, open_at = match.group(1), match.end() - 1
            close_at = closing_paren(span, open_at)
            if close_at is None:
                continue
            start = match.start()
            if start >= 2 and span[start - 1] == "." and span[start - 2] == ")" and start - 2 in ended:
                name = f"{ended[start - 2]}.{name}"
            elif "." not in name and name[0].islower() and last_class and not resolvable(name):
                name = f"{last_class}.{name}"
            ended[close_at] = name
            if name[0].isupper() and "." not in name:
                last_class = name
            calls.append(parse_arguments(name, span[open_at + 1:close_at], paragraph))
    return calls


def parse_arguments(name, text, where):
    positional, keywords, var_keywords, open_ended = [], [], False, False
    for part in split_arguments(text):
        if part in ("...", "…"):
            open_ended = True
        elif part.startswith("**"):
            var_keywords = True
        elif part.startswith("*"):
            open_ended = True
        elif KEYWORD.match(part):
            keywords.append(KEYWORD.match(part).group(1))
        elif not keywords and not open_ended:
            positional.append(part if IDENTIFIER.fullmatch(part) else None)
    return Call(name, positional, keywords, var_keywords, open_ended, True, " ".join(where.split())[:120])


def dotted(node):
    """The dotted name of a call's function node; a call on a call's result
    (`Class(...).get`) is named after the inner callable."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = node.value.func if isinstance(node.value, ast.Call) else node.value
        head = dotted(inner)
        return None if head is None else f"{head}.{node.attr}"
    return None


def code_calls(source):
    calls = []
    for node in ast.walk(ast.parse(source)):
        if not isinstance(node, ast.Call) or dotted(node.func) is None:
            continue
        positional = [None for arg in node.args if not isinstance(arg, ast.Starred)]
        calls.append(Call(dotted(node.func), positional, [k.arg for k in node.keywords if k.arg],
                          any(k.arg is None for k in node.keywords),
                          any(isinstance(arg, ast.Starred) for arg in node.args), False,
                          ast.unparse(node)[:120]))
    return calls


def readme_calls():
    code, prose = split_readme(README.read_text(encoding="utf-8"))
    calls = [call for block in code for call in code_calls(block)]
    calls += [call for paragraph in prose for call in prose_calls(paragraph)]
    return calls


# ---- the package's public names -----------------------------------------------------------

def public_objects():
    """Public name -> the package's objects of that name (functions and classes)."""
    found = {}
    for _, name, value in public_names():
        if callable(value) and str(getattr(value, "__module__", "")).startswith("quorvel"):
            found.setdefault(name, {})[id(value)] = value
    return {name: list(values.values()) for name, values in found.items()}


PUBLIC = public_objects()


def resolvable(name):
    return name in PUBLIC


def resolve(name):
    """The package's callable for a dotted README name, or None."""
    head, *rest = name.split(".")
    if name.startswith("quorvel."):
        module_name, _, attr = name.rpartition(".")
        return getattr(importlib.import_module(module_name), attr, None)
    candidates = PUBLIC.get(head, [])
    if len(candidates) != 1:
        assert not candidates, f"{head} names several different objects: {candidates}"
        return None
    value = candidates[0]
    for attr in rest:
        value = getattr(value, attr, None)
        if value is None:
            return None
    return value


def parameters(value, is_method):
    params = list(inspect.signature(value).parameters.values())
    if is_method and params and params[0].name == "self":
        params = params[1:]
    return params


def problems(call):
    value = resolve(call.name)
    if value is None:
        return None
    is_method = "." in call.name and not call.name.startswith("quorvel.")
    params = parameters(value, is_method)
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    by_name = {p.name: p for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    takes_args = any(p.kind is p.VAR_POSITIONAL for p in params)
    takes_kwargs = any(p.kind is p.VAR_KEYWORD for p in params)
    found = []
    for i, written in enumerate(call.positional):
        if i >= len(positional):
            if not takes_args:
                found.append(f"{len(call.positional)} positional arguments, the signature has {len(positional)}")
            break
        if written is not None and call.names_positionals and written != positional[i].name:
            found.append(f"positional argument {i} is written {written!r}, the parameter is {positional[i].name!r}")
    for keyword in call.keywords:
        if keyword not in by_name and not takes_kwargs:
            found.append(f"no parameter {keyword!r}")
    if call.var_keywords and not takes_kwargs:
        found.append("**keywords written, the signature takes none")
    return found


# ---- the tests ----------------------------------------------------------------------------

CALLS = readme_calls()


def test_the_reader_finds_the_calls():
    """The parser sees calls of every kind the README writes: in code blocks,
    in prose, chained onto a constructor and bare methods after their class."""
    names = {call.name for call in CALLS}
    assert {"fileload", "resize", "to_dtype", "TrtFaceDetection", "TrtFaceDetection.get", "TrtUpscaler.get",
            "merge_tiles", "GFPGAN"} <= names
    assert len(CALLS) > 40


def test_every_called_name_is_the_packages_or_known_foreign():
    unknown = sorted({call.name for call in CALLS if resolve(call.name) is None} - NOT_OURS)
    assert unknown == []


@pytest.mark.parametrize("call", [c for c in CALLS if c.name not in NOT_OURS], ids=lambda c: c.name)
def test_readme_calls_name_parameters_as_the_signature_does(call):
    assert problems(call) == [], f"{call.name}{inspect.signature(resolve(call.name))} in: {call.where}"


@pytest.mark.parametrize("text, expected", [
    # A keyword the function does not have, a misnamed positional, and too many positionals.
    ("`to_dtype(image, name)`", ["positional argument 1 is written 'name', the parameter is 'dtype'"]),
    ("`fileload(path, is_rgb=False)`", ["positional argument 0 is written 'path', the parameter is 'input_path'"]),
    ("`tile_image(input_image, tile=128)`", ["no parameter 'tile'"]),
    ("`waitkey(delay, 1, 2)`", ["3 positional arguments, the signature has 1"]),
    ("`TrtFaceDetection(model_path=None).get(image, size=512)`", ["no parameter 'size'"]),
    ("`TrtFaceDetection(model_path=None)` ... `get(img)`", ["positional argument 0 is written 'img', the parameter is 'image'"]),
    ("`GFPGAN(model_file, **kw)`", []),
    ("`to_float32(image)`, `merge_tiles(tiles, ...)`", []),
])
def test_the_check_catches_misnamed_parameters(text, expected):
    found = [problem for call in prose_calls(text) for problem in problems(call)]
    assert found == expected

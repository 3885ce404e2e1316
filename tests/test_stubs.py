"""Every public callable answers inspect.signature, and the shipped type stubs match the modules."""
import ast
import importlib
import importlib.util
import inspect
import pathlib
import pkgutil
import types

import pytest

import quorvel


def extension_modules():
    names = []
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        if not info.ispkg:
            names.append(info.name)
    return names


MODULES = extension_modules()


def own_callables(module):
    """(qualified name, callable) of the module's public callables, methods of its classes included."""
    found = []
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, types.ModuleType) or not callable(value):
            continue
        found.append((name, value))
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                if (not attr.startswith("_") or attr == "__init__") and callable(member):
                    found.append((f"{name}.{attr}", member))
    return found


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_answers_signature(module_name):
    module = importlib.import_module(module_name)
    failures = {}
    for name, value in own_callables(module):
        try:
            inspect.signature(value)
        except (TypeError, ValueError) as error:
            failures[name] = str(error)
    assert failures == {}


def test_signature_of_a_function_and_a_kernel():
    from quorvel.filter import gaussian

    signature = inspect.signature(gaussian.gaussian_blur)
    assert str(signature) == ("(image: 'cp.ndarray', ksize: 'int | tuple[int, int]', sigma: 'float', "
                              "kernel: 'tuple[cp.ndarray, cp.ndarray] | None' = None) -> 'cp.ndarray'")
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert str(inspect.signature(gaussian.horizontal_blur_kernel)) == "(grid, block, args, shared_mem=0, stream=None)"
    # A method drops `self` once bound; the class answers with __init__'s parameters.
    assert list(inspect.signature(gaussian.GaussianBlur().get).parameters) == ["image", "ksize", "sigma"]
    assert str(inspect.signature(gaussian.GaussianBlur)) == "()"


def test_signature_follows_the_annotations_and_can_be_replaced():
    from quorvel.utils import elemkind

    f = elemkind.to_dtype
    saved = dict(f.__annotations__)
    try:
        f.__annotations__["dtype"] = "numpy.dtype"
        assert inspect.signature(f).parameters["dtype"].annotation == "numpy.dtype"
    finally:
        f.__annotations__.clear()
        f.__annotations__.update(saved)
    replacement = inspect.Signature([inspect.Parameter("x", inspect.Parameter.POSITIONAL_ONLY)])
    f.__signature__ = replacement
    try:
        assert inspect.signature(f) is replacement
    finally:
        del f.__signature__
    assert list(inspect.signature(f).parameters) == ["image", "dtype"]


# ---- stubs ------------------------------------------------------------------------------


def stub_path(module):
    return pathlib.Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")


def annotation(text):
    """An annotation text in one canonical spelling (a stub may quote a text that is no expression)."""
    try:
        return ast.unparse(ast.parse(text, mode="eval"))
    except SyntaxError:
        return text


def stub_annotation(node):
    if node is None:
        return None
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return annotation(node.value)
    return ast.unparse(node)


def check_function(node, value, where):
    signature = inspect.signature(value)
    stub_args = node.args
    assert not (stub_args.vararg or stub_args.kwarg or stub_args.kwonlyargs or stub_args.posonlyargs), where
    params = list(signature.parameters.values())
    assert [a.arg for a in stub_args.args] == [p.name for p in params], where
    defaults = [None] * (len(stub_args.args) - len(stub_args.defaults)) + list(stub_args.defaults)
    for arg, default, p in zip(stub_args.args, defaults, params):
        expected = None if p.annotation is p.empty else annotation(p.annotation)
        assert stub_annotation(arg.annotation) == expected, f"{where}({p.name})"
        assert (default is None) == (p.default is p.empty), f"{where}({p.name}) default"
        if default is not None and not (isinstance(default, ast.Constant) and default.value is Ellipsis):
            value_in_stub = ast.literal_eval(default)
            assert type(value_in_stub) is type(p.default) and value_in_stub == p.default, f"{where}({p.name})"
    returns = None if signature.return_annotation is signature.empty else annotation(signature.return_annotation)
    assert stub_annotation(node.returns) == returns, f"{where} return"


def resolve(module_name, node):
    package = module_name.rpartition(".")[0]
    return importlib.util.resolve_name("." * node.level + (node.module or ""), package) if node.level else node.module


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_the_module(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(stub_path(module).read_text(encoding="utf-8"))
    names = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names += [alias.asname for alias in node.names if alias.asname]
    public = [name for name in vars(module) if not name.startswith("_")]
    assert sorted(n for n in names if not n.startswith("_")) == sorted(public)

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            check_function(node, getattr(module, node.name), f"{module_name}.{node.name}")
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            cls = getattr(module, node.name)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    check_function(member, vars(cls)[member.name], f"{module_name}.{node.name}.{member.name}")
        elif isinstance(node, ast.ImportFrom) and node.module != "typing":
            source = importlib.import_module(resolve(module_name, node))
            for alias in node.names:
                assert getattr(module, alias.asname) is getattr(source, alias.name), alias.asname
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname and alias.asname != "cp":
                    assert getattr(module, alias.asname).__name__ == alias.name


def test_stubs_ship_with_py_typed():
    package = pathlib.Path(quorvel.__file__).parent
    assert (package / "py.typed").is_file()
    assert len(MODULES) > 20
    missing = [name for name in MODULES if not stub_path(importlib.import_module(name)).is_file()]
    assert missing == []


def test_stub_of_a_module_reads_as_written():
    from quorvel.filter import gaussian

    text = stub_path(gaussian).read_text(encoding="utf-8")
    assert "from ..utils.elemkind import to_float32 as to_float32\n" in text
    assert "horizontal_blur_kernel: _RawKernel\n" in text
    assert ("def gaussian_blur(image: cp.ndarray, ksize: int | tuple[int, int], sigma: float, "
            "kernel: tuple[cp.ndarray, cp.ndarray] | None = None) -> cp.ndarray: ...\n") in text
    assert "class GaussianBlur:\n" in text


def test_stub_of_enumerations_and_runtime_classes():
    from quorvel._platform import tensorrt

    text = stub_path(tensorrt).read_text(encoding="utf-8")
    namespace = {}
    exec(compile(text, "tensorrt.pyi", "exec"), namespace)  # a stub that names nothing undefined
    assert [m.name for m in namespace["DataType"]] == [m.name for m in tensorrt.DataType]
    assert namespace["Logger"].Severity.WARNING.value == tensorrt.Logger.WARNING.value
    assert "class NetworkDefinitionCreationFlag(enum.IntEnum):\n    EXPLICIT_BATCH = 0\n" in text
    assert "    def get_tensor_profile_shape(self, name, profile_index): ...\n" in text

"""Every public callable answers inspect.signature, and the shipped type stubs match the modules."""
import ast
import enum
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


# Words of an annotation text that say nothing a stub type must repeat: the
# array library's names (the stubs have their own array types) and Optional.
ARRAY_WORDS = {"cp", "np", "numpy", "ndarray", "Optional"}


def type_words(text):
    return {n.id if isinstance(n, ast.Name) else n.attr for n in ast.walk(ast.parse(text, mode="eval"))
            if isinstance(n, (ast.Name, ast.Attribute))} - ARRAY_WORDS


def check_annotation(stub_nodes, runtime, where):
    """Every parameter and result is typed in the stub, with a type that names what
    the module's annotation text names (arrays aside; overloads together)."""
    assert None not in stub_nodes, f"{where} untyped"
    if runtime is not inspect.Parameter.empty:
        assert type_words(runtime) <= set().union(*(type_words(ast.unparse(n)) for n in stub_nodes)), where


def docstring(value):
    doc = vars(value).get("__doc__") if isinstance(value, type) else value.__doc__
    return inspect.cleandoc(doc) if doc and doc.strip() else None


def check_function(nodes, value, where):
    """The stub's definitions of one function (more than one: its overloads) against the function."""
    signature = inspect.signature(value)
    params = [p for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    extras = {p.kind: p for p in signature.parameters.values() if p not in params}
    if len(nodes) > 1:
        assert all(any(ast.unparse(d) == "overload" for d in n.decorator_list) for n in nodes), where
    for node in nodes:
        stub_args = node.args
        assert not (stub_args.kwonlyargs or stub_args.posonlyargs), where
        assert [a.arg for a in stub_args.args] == [p.name for p in params], where
        for stub_extra, kind in ((stub_args.vararg, inspect.Parameter.VAR_POSITIONAL),
                                 (stub_args.kwarg, inspect.Parameter.VAR_KEYWORD)):
            assert (stub_extra.arg if stub_extra else None) == (extras[kind].name if kind in extras else None), where
        defaults = [None] * (len(stub_args.args) - len(stub_args.defaults)) + list(stub_args.defaults)
        for default, p in zip(defaults, params):
            assert (default is None) == (p.default is p.empty), f"{where}({p.name}) default"
            if default is not None and not (isinstance(default, ast.Constant) and default.value is Ellipsis):
                value_in_stub = ast.literal_eval(default)
                assert type(value_in_stub) is type(p.default) and value_in_stub == p.default, f"{where}({p.name})"
        assert ast.get_docstring(node) == docstring(value), f"{where} docstring"
    for index, p in enumerate(params):
        if p.name != "self":
            check_annotation([n.args.args[index].annotation for n in nodes], p.annotation, f"{where}({p.name})")
    for attr, kind in (("vararg", inspect.Parameter.VAR_POSITIONAL), ("kwarg", inspect.Parameter.VAR_KEYWORD)):
        if kind in extras:
            check_annotation([getattr(n.args, attr).annotation for n in nodes], extras[kind].annotation,
                             f"{where}({extras[kind].name})")
    check_annotation([n.returns for n in nodes], signature.return_annotation, f"{where} return")


def definitions(body):
    """{name: [FunctionDef, ...]} of a module's or class's body, overloads together."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(node)
    return found


def resolve(module_name, node):
    package = module_name.rpartition(".")[0]
    return importlib.util.resolve_name("." * node.level + (node.module or ""), package) if node.level else node.module


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_the_module(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(stub_path(module).read_text(encoding="utf-8"))
    names = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and node.name not in names:
            names.append(node.name)  # an overloaded function once
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names += [alias.asname for alias in node.names if alias.asname]
    public = [name for name in vars(module) if not name.startswith("_")]
    assert sorted(n for n in names if not n.startswith("_")) == sorted(public)

    for name, nodes in definitions(tree.body).items():
        check_function(nodes, getattr(module, name), f"{module_name}.{name}")
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            cls = getattr(module, node.name)
            if not issubclass(cls, enum.Enum):
                assert ast.get_docstring(node) == docstring(cls), f"{module_name}.{node.name} docstring"
            for name, nodes in definitions(node.body).items():
                check_function(nodes, vars(cls)[name], f"{module_name}.{node.name}.{name}")
        elif isinstance(node, ast.ImportFrom) and node.module != "typing":
            source = importlib.import_module(resolve(module_name, node))
            for alias in node.names:
                if not (alias.asname or alias.name).startswith("_"):  # the stub's own names aside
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
    # One array kind throughout the call: NumPy in, NumPy out (or CuPy in, CuPy
    # out); the taps are arrays of their own element type.
    assert ("def gaussian_blur(image: _Image, ksize: int | tuple[int, int], sigma: float, "
            "kernel: tuple[_Array, _Array] | None = None) -> _Image:") in text
    assert '_Image = TypeVar("_Image", _NDArray[Any], _DeviceArray)\n' in text
    assert "class GaussianBlur:\n" in text


@pytest.mark.parametrize("module_name", MODULES)
def test_only_the_image_binds_the_type_variable(module_name):
    """A type variable shared by two parameters makes a checker join their types,
    and arrays of different element types or shapes join to `object`: only one
    parameter (the image) may be typed with it."""
    tree = ast.parse(stub_path(importlib.import_module(module_name)).read_text(encoding="utf-8"))
    shared = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            arguments = node.args.args + [a for a in (node.args.vararg, node.args.kwarg) if a is not None]
            typed = [a.arg for a in arguments
                     if a.annotation is not None and "_Image" in type_words(ast.unparse(a.annotation))]
            if len(typed) > 1:
                shared[node.name] = typed
    assert shared == {}


def test_stub_of_enumerations_and_runtime_classes():
    from quorvel._platform import tensorrt

    text = stub_path(tensorrt).read_text(encoding="utf-8")
    namespace = {}
    exec(compile(text, "tensorrt.pyi", "exec"), namespace)  # a stub that names nothing undefined
    assert [m.name for m in namespace["DataType"]] == [m.name for m in tensorrt.DataType]
    assert namespace["Logger"].Severity.WARNING.value == tensorrt.Logger.WARNING.value
    assert "class NetworkDefinitionCreationFlag(enum.IntEnum):\n    EXPLICIT_BATCH = 0\n" in text
    assert "    def get_tensor_profile_shape(self, name: Any, profile_index: Any) -> Any: ...\n" in text


def test_stub_type_table_names_what_exists():
    """Every function, method and class the stubs' type table names exists, with the
    parameters it types (a renamed one would fall back to untyped stubs)."""
    path = pathlib.Path(__file__).resolve().parents[1] / "cmake" / "stub_types.py"
    spec = importlib.util.spec_from_file_location("stub_types", path)
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)

    def lookup(key):
        for split in range(1, key.count(".") + 1):  # the longest module name first
            module_name, *attrs = key.rsplit(".", split)
            try:
                value = importlib.import_module(module_name)
            except ImportError:
                continue
            for attr in attrs:
                value = vars(value)[attr] if isinstance(value, type) else getattr(value, attr)
            return value
        raise LookupError(key)

    for key, texts in table.SIGNATURES.items():
        parameters = inspect.signature(lookup(key)).parameters
        for text in texts if isinstance(texts, list) else [texts]:
            arguments = ast.parse(f"def _{text}: ...").body[0].args
            named = [a.arg for a in arguments.args + [arguments.vararg, arguments.kwarg] if a is not None]
            assert set(named) <= set(parameters), key
    for key, fields in table.FIELDS.items():
        assert isinstance(lookup(key), type), key

"""The type stub _tessera.pyi installed beside the module: valid Python, complete and current."""
import ast
import enum
import importlib.util
import pathlib
import pydoc
import re
import sys

import pytest

import _tessera as t

MODULE_DIR = pathlib.Path(t.__file__).parent
STUB = MODULE_DIR / "_tessera.pyi"
STUBGEN = pathlib.Path(__file__).parents[2] / "python" / "stubgen.py"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"), filename=str(STUB))


def stub_classes(tree):
    """Qualified class name -> ClassDef, nested classes included."""
    found = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                found[prefix + node.name] = node
                walk(node.body, prefix + node.name + ".")

    walk(tree.body, "")
    return found


def member_names(node):
    names = set()
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
            names.add(item.name)
        elif isinstance(item, ast.Assign):
            names.update(target.id for target in item.targets if isinstance(target, ast.Name))
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            names.add(item.target.id)
    return names


def module_classes():
    """Qualified name -> class, for every class of the module, nested classes included."""
    found = {}

    def walk(owner, prefix):
        for key, value in vars(owner).items():
            if isinstance(value, type) and value.__module__ == t.__name__ and prefix + key not in found:
                found[prefix + key] = value
                walk(value, prefix + key + ".")

    walk(t, "")
    return found


def expected_members(cls):
    """The public members and the bound special methods (operators, __init__, __repr__) of cls."""
    names = set()
    for key, value in vars(cls).items():
        if not key.startswith("_"):
            names.add(key)
        elif issubclass(cls, enum.Enum):
            continue
        elif type(value).__name__ == "instancemethod" and key.startswith("__"):
            names.add(key)
    return names


def test_stub_and_marker_lie_beside_the_module(stub):
    assert (MODULE_DIR / "py.typed").is_file()
    assert ast.get_docstring(stub, clean=False) is not None


def test_stub_names_every_class_and_method(stub):
    in_stub = stub_classes(stub)
    classes = module_classes()
    assert set(classes) <= set(in_stub), sorted(set(classes) - set(in_stub))
    missing = {name: sorted(expected_members(cls) - member_names(in_stub[name])) for name, cls in classes.items()}
    assert not {name: m for name, m in missing.items() if m}
    module_level = {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    assert "__version__" in module_level


def test_stub_keeps_bases_and_enumeration_values(stub):
    in_stub = stub_classes(stub)
    assert [ast.unparse(b) for b in in_stub["KelpTileSubBlock"].bases] == ["KelpSubBlock"]
    assert [ast.unparse(b) for b in in_stub["ZException"].bases] == ["Exception"]
    for name, cls in module_classes().items():
        if issubclass(cls, enum.Enum):
            values = {item.targets[0].id: ast.literal_eval(item.value)
                      for item in in_stub[name].body if isinstance(item, ast.Assign)}
            assert values == {member.name: member.value for member in cls}, name


def signatures(tree, qualified):
    """The rendered signatures (without docstrings) of the stub's function at qualified."""
    *owner, name = qualified.split(".")
    body = stub_classes(tree)[".".join(owner)].body if owner else tree.body
    out = []
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            decorators = [ast.unparse(d) for d in node.decorator_list if ast.unparse(d) != "overload"]
            out.append(" ".join("@" + d for d in decorators) + (" " if decorators else "")
                       + f"({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}")
    return out


@pytest.mark.parametrize("qualified, expected", [
    ("Kelp.save", ["(self, filename: str, format: FileFormat=..., paras: KelpWriteParameters=...) -> None"]),
    # The provider classes by their Python names (bound after them), not their C++ names.
    ("Kelp.writeImg", [
        "@staticmethod (filename: str, sliceProvider: KelpSliceProvider, format: FileFormat=..., "
        "paras: KelpWriteParameters=...) -> None",
        "@staticmethod (filename: str, blockProvider: KelpBlockProvider, format: FileFormat=..., "
        "paras: KelpWriteParameters=...) -> None"]),
    ("Kelp.readImgInfos", [
        "@staticmethod (filename: str, format: FileFormat=...) -> List[KelpInfo]",
        "@staticmethod (filenames: List[str], catDim: Dimension, catScenes: bool, format: FileFormat=..., "
        "expandXY: bool=...) -> List[KelpInfo]"]),
    ("KelpInfo.voxelFormat", ["@property (self) -> VoxelFormat", "@voxelFormat.setter (self, value: VoxelFormat) -> None"]),
    # Any array (NumPy, DLPack, buffer protocol); float64 arrays typed as such.
    ("ZROIUtils.rectToMask", ["@staticmethod (rect: NDArray[numpy.float64]) -> tuple"]),
    ("Kelp.zoom", ["(self, scaleX: float, scaleY: float, scaleZ: float=..., interpolant: Interpolant=..., "
                   "antialiasing: bool=..., antialiasingForNearest: bool=...) -> Kelp"]),
], ids=["method", "static overloads naming providers", "static overloads", "property", "array", "defaults"])
def test_stub_signatures(stub, qualified, expected):
    assert signatures(stub, qualified) == expected


def test_stub_is_what_the_generator_writes_today():
    spec = importlib.util.spec_from_file_location("stubgen", STUBGEN)
    stubgen = importlib.util.module_from_spec(spec)
    saved, sys.dont_write_bytecode = sys.dont_write_bytecode, True  # no __pycache__ in python/
    try:
        spec.loader.exec_module(stubgen)
    finally:
        sys.dont_write_bytecode = saved
    assert STUB.read_text(encoding="utf-8") == stubgen.Writer(t).write()


def test_no_cpp_names_in_help_or_stub():
    # pybind11 names a type it does not know by its C++ name; the stub would read it as Any.
    help_text = pydoc.render_doc(t, renderer=pydoc.plaintext)
    signature_lines = [line for line in help_text.splitlines() if re.search(r"\w\(.*\)( ->|$)", line)]
    assert not [line for line in signature_lines if "::" in line]
    for text in (help_text, STUB.read_text(encoding="utf-8")):
        assert "QString" not in text
        assert "vorn::" not in text

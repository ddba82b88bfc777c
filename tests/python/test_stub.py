"""The type stub of the module, the stub-only package _tessera-stubs beside it: valid Python, complete
and current, and found by mypy in an installed copy (a virtual environment with the CMake install)."""
import ast
import enum
import importlib.util
import os
import pathlib
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import _tessera as t

MODULE_DIR = pathlib.Path(t.__file__).parent
STUB = MODULE_DIR / "_tessera-stubs" / "__init__.pyi"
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


def test_stub_package_lies_beside_the_module(stub):
    # A stub file beside a module that is no package is no form PEP 561 knows: mypy ignores it.
    assert not (MODULE_DIR / "_tessera.pyi").exists() and not (MODULE_DIR / "py.typed").exists()
    assert sorted(os.listdir(STUB.parent)) == ["__init__.pyi"]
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
    # Arrays as arguments take whatever NumPy converts (lists too); as results they are typed arrays.
    ("ZROIUtils.rectToMask", ["@staticmethod (rect: ArrayLike) -> tuple"]),
    ("Kelp.data", ["@property (self) -> List[NDArray[Any]]"]),
    ("ZPunctum.voxelLocations", ["@property (self) -> NDArray[numpy.int32]",
                                 "@voxelLocations.setter (self, value: NDArray[numpy.int32]) -> None"]),
    ("ZMesh.indices", ["@property (self) -> Optional[NDArray[numpy.uint32]]",
                       "@indices.setter (self, value: Optional[NDArray[numpy.uint32]]) -> None"]),
    ("Kelp.readSubBlockLists", [
        "@staticmethod (filename: str, format: FileFormat=...) -> List[NDArray[numpy.int64]]",
        "@staticmethod (filenames: List[str], catDim: Dimension, catScenes: bool, format: FileFormat=..., "
        "expandXY: bool=...) -> List[NDArray[numpy.int64]]"]),
    # An int operand is a float one to a type checker: the int overloads would never match.
    ("Kelp.__iadd__", ["(self, arg0: Kelp) -> Kelp", "(self, arg0: float) -> Kelp"]),
    ("Kelp.zoom", ["(self, scaleX: float, scaleY: float, scaleZ: float=..., interpolant: Interpolant=..., "
                   "antialiasing: bool=..., antialiasingForNearest: bool=...) -> Kelp"]),
], ids=["method", "static overloads naming providers", "static overloads", "property", "array argument",
        "image arrays", "punctum arrays", "mesh arrays", "sub-block arrays", "number operands", "defaults"])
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


USER_SCRIPT = '''
import numpy as np
import _tessera as t

img = t.Kelp(np.zeros((1, 4, 8, 8), np.uint16))
first = img.data[0]
reveal_type(first)
print(first.shape, first.dtype, first.sum())
img += 1
img -= 2.5
brighter: t.Kelp = img * 2 + img
small = img.zoom(0.5, 0.5, 1.0, t.Interpolant.Linear)
region = t.KelpRegion((0, 0, 0, 0, 0), (4, 4, 1, 1, 1))
infos = t.Kelp.readImgInfos("volume.tif")
width: int = infos[0].width
blocks = t.Kelp.readSubBlockLists("volume.tif")
reveal_type(blocks[0])
punctum = t.ZPunctum(1.0, 2.0, 3.0, 1.5)
reveal_type(punctum.voxelLocations)
mesh = t.ZMesh()
vertices = mesh.vertices
if vertices is not None:
    print(vertices.shape)
mask, x0, y0 = t.ZROIUtils.rectToMask([0.0, 0.0, 4.0, 4.0])
task = t.ZPunctaDetection("spots.tif", 0)
task.setInputFile("spots.tif", 0, 0, 0, 0.2, 0.2, 0.5)
task.setResultPunctaFilename("spots.vornp")
try:
    task.run()
except t.ZException as error:
    print(error)
'''

MISTAKES = '''
import _tessera as t

img = t.Kelp()
img.zoom("half")
img.notAMethod()
'''


def test_mypy_checks_a_script_against_an_installed_copy(tmp_path):
    """The CMake install of this build into a virtual environment, and mypy (run by the environment's
    interpreter) on a user's script: it takes the stub (arrays typed as NumPy arrays, no overload
    that never matches) and reports a wrong argument and an unknown method."""
    build = MODULE_DIR.parent
    if not (build / "CMakeCache.txt").is_file():
        pytest.skip("the module does not come from a CMake build folder")
    if importlib.util.find_spec("mypy") is None:
        pytest.fail("mypy is not installed (python3-mypy, scripts/setup.sh)")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True)
    site = venv / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    subprocess.run([shutil.which("cmake"), "--install", str(build), "--prefix", str(venv)], check=True,
                   capture_output=True)
    assert (site / "_tessera-stubs" / "__init__.pyi").is_file()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    (tmp_path / "use.py").write_text(textwrap.dedent(USER_SCRIPT))
    (tmp_path / "mistakes.py").write_text(textwrap.dedent(MISTAKES))

    def mypy(script):
        done = subprocess.run([str(venv / "bin" / "python"), "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                               "--no-error-summary", "--show-error-codes", script], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=600)
        return done.returncode, done.stdout + done.stderr

    code, out = mypy("use.py")
    assert code == 0, out
    notes = re.findall(r'Revealed type is "([^"]*)"', out)
    assert notes == ["numpy.ndarray[Any, numpy.dtype[Any]]",
                     "numpy.ndarray[Any, numpy.dtype[numpy.signedinteger[numpy._typing._64Bit]]]",
                     "numpy.ndarray[Any, numpy.dtype[numpy.signedinteger[numpy._typing._32Bit]]]"], out
    code, out = mypy("mistakes.py")
    assert code == 1
    assert re.search(r'mistakes\.py:5: error: Argument 1 to "zoom" of "Kelp" has incompatible type "str"; '
                     r'expected "float"', out), out
    assert re.search(r'mistakes\.py:6: error: "Kelp" has no attribute "notAMethod"', out), out
    # The module itself still imports from the installed copy.
    done = subprocess.run([str(venv / "bin" / "python"), "-c", "import _tessera, sys; print(_tessera.__file__)"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip().startswith(str(site)), done.stderr[-2000:]

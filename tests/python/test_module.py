import os
import subprocess
import sys

import pytest

import _tessera as t

ENUMS = ["VoxelFormat", "VoxelSizeUnit", "Interpolant", "Dimension", "ImgMergeMode", "FileFormat",
         "Compression", "ZMeshType"]
CLASSES = ["col4", "KelpWriteParameters", "KelpInfo", "ZVoxelCoordinate", "KelpRegion", "KelpSource", "Kelp",
           "ZPunctum", "ZPuncta",
           "ZStitchImage", "ZPunctaDetection", "ZSectionsRegistration",
           "ZChromaticShiftCorrection",
           "KelpNCCMatch", "ZROIUtils",
           "KelpSubBlock", "KelpTileSubBlock", "KelpSliceProvider", "KelpBlockProvider",
           "KelpMerge",
           "KelpAutoThreshold",
           "SwcNode", "ZSwc", "ZMesh"]


def test_version_doc_and_attributes():
    assert t.__version__ == "v1.0.6 build 2026-02-22T00:31:21"
    assert t.__doc__ == "\n        Python interface to img lib.\n    "
    for name in ENUMS + CLASSES + ["ZException", "ZCancellationException"]:
        assert hasattr(t, name), name
    public = {n for n in dir(t) if not n.startswith("__")}
    assert public == set(ENUMS + CLASSES + ["ZException", "ZCancellationException"])


def test_exception_classes():
    for cls in (t.ZException, t.ZCancellationException):
        assert issubclass(cls, Exception)
        assert cls.__module__ == "_tessera"
    assert not issubclass(t.ZCancellationException, t.ZException)
    assert not issubclass(t.ZException, t.ZCancellationException)


def test_library_error_reaches_python_unchanged(tmp_path):
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(t.ZException) as error:
        t.KelpSource(missing)
    assert str(error.value) == f"file {missing} does not exist"


def run_import(env_update):
    env = dict(os.environ)
    env.update(env_update)
    code = "import _tessera, sys; print(_tessera.__version__)"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(t.__file__))


def test_import_without_environment_logs_to_stderr():
    env = {k: v for k, v in os.environ.items() if k not in ("KELP_JARS_DIR", "Resources_DIR")}
    result = subprocess.run([sys.executable, "-c", "import _tessera"], env=env, capture_output=True, text=True,
                            cwd=os.path.dirname(t.__file__))
    assert result.returncode == 0, result.stderr
    assert "no java support" in result.stderr


def test_bad_jars_folder_fails_the_import_and_can_be_retried(tmp_path):
    bad = str(tmp_path / "nojars")
    code = f"""
import os, sys
os.environ['KELP_JARS_DIR'] = {bad!r}
try:
    import _tessera
except ImportError as e:
    print('first:', e)
os.environ.pop('KELP_JARS_DIR')
sys.modules.pop('_tessera', None)
import _tessera
print('second:', _tessera.__version__)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=os.path.dirname(t.__file__))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"first: invalid jarsDIR: {bad}"
    assert lines[1] == "second: v1.0.6 build 2026-02-22T00:31:21"
    assert result.stderr.count("--- kelp Log Start ---") == 1


def test_sub_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    code = "import sys; sys.path[:0] = [%r]\ntry:\n import _tessera\nexcept ImportError as e:\n print('refused:', e)\n"
    r, w = os.pipe()
    saved = os.dup(1)
    os.dup2(w, 1)
    try:
        testcapi.run_in_subinterp(code % os.path.dirname(t.__file__))
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(w)
    output = os.read(r, 4096).decode()
    assert "refused:" in output and "subinterpreters" in output


@pytest.mark.parametrize("name, content, text", [
    ("tree.swc", b"1 1 0 0 0 5 -1\n2 3 1 \xff 0 1 1\n", "converting \\xff to Real number"),
    ("spots.apo", b"##n,orderinfo,name\n1,\xfe\xff,x\n", "Wrong Vaa3d Apo format: 1,\\xfe\\xff,x"),
], ids=["swc", "apo"])
def test_messages_with_bytes_that_are_not_utf8_keep_them_escaped(tmp_path, name, content, text):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(t.ZException) as error:
        t.ZSwc(str(path)) if name.endswith(".swc") else t.ZPuncta(str(path))
    assert len(error.value.args) == 1 and text in str(error.value), error.value.args


RUN_WITH_LOG = """
import sys
import _tessera as t
task = t.ZChromaticShiftCorrection()
task.setInputOutput(sys.argv[1] + "/missing.tif", sys.argv[1] + "/out.tif")
task.setLogFile(sys.argv[1] + "/run.log")
try:
    task.run()
except t.ZException:
    pass
"""


@pytest.mark.parametrize("env", [{}, {"GLOG_minloglevel": "1"}, {"GLOG_stderrthreshold": "1"},
                                 {"GLOG_stderrthreshold": "2"}], ids=["default", "minloglevel", "warnings", "errors"])
def test_a_quiet_console_keeps_the_run_log_file(tmp_path, env):
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("GLOG_")}
    child_env.update(env)
    done = subprocess.run([sys.executable, "-c", RUN_WITH_LOG, str(tmp_path)], env=child_env, capture_output=True,
                          text=True, cwd=os.path.dirname(t.__file__))
    assert done.returncode == 0, done.stderr
    log = (tmp_path / "run.log").read_text()
    assert "] run 0x" in log and "Caught ZException: " in log, log
    quiet = bool(env)
    assert ("] run 0x" in done.stderr) != quiet, done.stderr
    assert ("--- kelp Log Start ---" in done.stderr) != quiet, done.stderr
    assert "Caught ZException: " in done.stderr

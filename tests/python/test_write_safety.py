"""Writes that fail (a full disk, a killed process) leave the old file as it was; reads never block
on what is not a regular file. The cases that need their own file system or a process to kill run
in child interpreters."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _tessera as t

# The child interpreters find the module the way this one did.
MODULE_DIR = os.path.dirname(t.__file__)


def run_child(script, *args, timeout=120, wrap=None):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    cmd = [sys.executable, "-c", textwrap.dedent(script), *args]
    if wrap:
        cmd = wrap + cmd
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def test_full_disk_reports_the_system_reason_and_keeps_the_old_file(tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available to give the child a file system of its own")
    mount = str(tmp_path / "small")
    os.mkdir(mount)
    # The child mounts a 1 MiB tmpfs in a mount namespace of its own and writes 8 MiB over a file.
    script = """
        import json, os, sys
        import numpy as np
        import _tessera as t
        d = sys.argv[1]
        target = os.path.join(d, 'old.tif')
        old = np.arange(64, dtype=np.uint8).reshape(1, 1, 8, 8)
        t.Kelp(old).save(target)
        before = open(target, 'rb').read()
        paras = t.KelpWriteParameters()
        paras.compression = t.Compression.NONE
        big = np.random.default_rng(1).integers(0, 65535, size=(1, 4, 1024, 1024), dtype=np.uint16)
        error = None
        try:
            t.Kelp(big).save(target, t.FileFormat.Tiff, paras)
        except t.ZException as e:
            error = str(e)
        print(json.dumps({'error': error, 'intact': open(target, 'rb').read() == before,
                          'files': sorted(os.listdir(d))}))
    """
    wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', mount]
    r = run_child(script, mount, wrap=wrapper)
    if r.returncode != 0 and ("mount" in r.stderr or "unshare" in r.stderr):
        pytest.skip("no private tmpfs here: " + r.stderr.strip().splitlines()[-1])
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert result["error"] is not None
    assert "No space left on device" in result["error"]
    assert result["intact"]
    assert result["files"] == ["old.tif"]


def test_a_killed_write_leaves_the_old_file_and_its_temporary_file(tmp_path):
    target = tmp_path / "old.tif"
    old = np.arange(256, dtype=np.uint16).reshape(1, 1, 16, 16)
    t.Kelp(old).save(str(target))
    before = target.read_bytes()
    script = """
        import sys
        import numpy as np
        import _tessera as t
        big = np.ones((1, 16, 2048, 2048), dtype=np.uint16)
        paras = t.KelpWriteParameters()
        paras.compression = t.Compression.NONE
        print('start', flush=True)
        while True:
            t.Kelp(big).save(sys.argv[1], t.FileFormat.Tiff, paras)
    """
    env = dict(os.environ, PYTHONPATH=MODULE_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), str(target)], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "start"
        temp = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            temps = [p for p in tmp_path.iterdir() if p.name.startswith("~$old.tif.tmp")]
            if temps and temps[0].stat().st_size > (1 << 20):
                temp = temps[0]
                break
            time.sleep(0.01)
        assert temp is not None, "the child never got to writing"
        # The child may have committed whole writes before; each left a complete file.
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    data = t.Kelp(str(target)).data[0]
    assert data.shape in [(1, 1, 16, 16), (1, 16, 2048, 2048)]
    if data.shape == (1, 1, 16, 16):
        assert target.read_bytes() == before
    # The killed write's temporary file stays: it could be another writer's, so nobody removes it.
    assert temp.exists()


def test_reading_a_fifo_fails_at_once(tmp_path):
    fifo = str(tmp_path / "pipe.tif")
    os.mkfifo(fifo)
    script = """
        import sys
        import _tessera as t
        try:
            t.Kelp(sys.argv[1])
        except t.ZException as e:
            print(e)
    """
    r = run_child(script, fifo, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"{fifo} is not a regular file"


# Every writable format, by the name it is saved under and the format asked for (None: by name).
FORMATS = [("x.tif", None), ("x.ome.tif", None), ("x.png", None), ("x.jpg", None), ("x.mha", None),
           ("x.mha", "MetaImage"), ("x.mhd", None), ("x.v3draw", None), ("x.vorn", None), ("x.jxr", None)]
FORMAT_IDS = [name + (":" + fmt if fmt else "") for name, fmt in FORMATS]

# The child's half of the format tests: the old content is an 8 x 8 ramp, the new one 2048 x 2048
# voxels of noise (more than the small file system holds, whatever the codec).
FORMAT_CHILD = """
    import json, os, sys
    import numpy as np
    import _tessera as t
    folder, name, fmt, mode = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    target = os.path.join(folder, name)
    fmt = getattr(t.FileFormat, fmt) if fmt else t.FileFormat.Unknown
    old = np.arange(64, dtype=np.uint8).reshape(1, 1, 8, 8)
    new = np.random.default_rng(1).integers(0, 255, size=(1, 1, 2048, 2048), dtype=np.uint8)
    def files():
        return sorted(os.listdir(folder))
    def content():
        return {f: open(os.path.join(folder, f), 'rb').read() for f in files()}
    t.Kelp(old).save(target, fmt)
    if mode == 'full':
        before = content()
        error = None
        try:
            t.Kelp(new).save(target, fmt)
        except t.ZException as e:
            error = str(e)
        print(json.dumps({'error': error, 'intact': content() == before, 'files': files()}))
    else:
        print('start', flush=True)
        images = [t.Kelp(new[:, :, :256, :256].copy()), t.Kelp(old)]
        i = 0
        while True:
            images[i % 2].save(target, fmt)
            i += 1
"""


def child_env():
    return dict(os.environ, PYTHONPATH=MODULE_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))


@pytest.mark.parametrize("name,fmt", FORMATS, ids=FORMAT_IDS)
def test_every_format_on_a_full_disk_fails_clearly_and_keeps_the_old_file(tmp_path, name, fmt):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available to give the child a file system of its own")
    mount = str(tmp_path / "small")
    os.mkdir(mount)
    wrapper = ["unshare", "-rm", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', mount]
    r = run_child(FORMAT_CHILD, mount, name, fmt or "", "full", wrap=wrapper)
    if r.returncode != 0 and ("mount" in r.stderr or "unshare" in r.stderr):
        pytest.skip("no private tmpfs here: " + r.stderr.strip().splitlines()[-1])
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert result["error"] is not None
    assert "No space left on device" in result["error"] or "space" in result["error"].lower(), result["error"]
    assert result["intact"]
    assert not any(f.startswith("~$") for f in result["files"]), result["files"]
    # HDF5's own error stack is not printed: its message is in the exception.
    assert "HDF5-DIAG" not in r.stderr


@pytest.mark.parametrize("name,fmt", FORMATS, ids=FORMAT_IDS)
def test_every_format_killed_while_writing_leaves_the_old_or_the_new_file(tmp_path, name, fmt):
    # The two contents the child writes in turn, as this process writes and reads them.
    old = np.arange(64, dtype=np.uint8).reshape(1, 1, 8, 8)
    new = np.random.default_rng(1).integers(0, 255, size=(1, 1, 2048, 2048), dtype=np.uint8)[:, :, :256, :256]
    expected, files = [], []
    for k, image in enumerate([old, new.copy()]):
        ref = tmp_path / f"ref{k}"
        os.mkdir(ref)
        t.Kelp(image).save(str(ref / name), getattr(t.FileFormat, fmt) if fmt else t.FileFormat.Unknown)
        expected.append(t.Kelp(str(ref / name)).data[0])
        files.append({f.name: f.read_bytes() for f in ref.iterdir()})
    # 20 kills at moments drawn from a fixed seed, five children at a time.
    delays = np.random.default_rng(39).uniform(0, 0.05, size=20)
    for first in range(0, 20, 5):
        children = []
        try:
            for round_ in range(first, first + 5):
                folder = tmp_path / f"w{round_}"
                os.mkdir(folder)
                children.append(subprocess.Popen(
                    [sys.executable, "-c", textwrap.dedent(FORMAT_CHILD), str(folder), name, fmt or "", "kill"],
                    env=child_env(), stdout=subprocess.PIPE, text=True))
            kills = []
            for round_, child in zip(range(first, first + 5), children):
                assert child.stdout.readline().strip() == "start"
                kills.append((time.monotonic() + delays[round_], child))
            for moment, child in sorted(kills, key=lambda k: k[0]):
                time.sleep(max(0.0, moment - time.monotonic()))
                child.send_signal(signal.SIGKILL)
            for child in children:
                child.wait(timeout=30)
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait()
    for round_ in range(20):
        folder = tmp_path / f"w{round_}"
        left = {f.name: f.read_bytes() for f in folder.iterdir() if not f.name.startswith("~$")}
        if name.endswith(".mhd"):
            # The header is replaced last and names data that no write replaces in place, so a kill
            # leaves the old pair or the new one; at most one data file no header names lies beside it
            # (killed after its rename, or before the old data file's removal).
            named = re.search(r"^ElementDataFile = (.*)$", left["x.mhd"].decode(), re.M).group(1)
            assert named in left, (round_, sorted(left))
            strays = set(left) - {"x.mhd", named}
            assert len(strays) <= 1 and all(re.fullmatch(r"x(\.[a-z0-9]{6})?\.z?raw", f) for f in strays), \
                (round_, sorted(left))
        data = t.Kelp(str(folder / name)).data[0]
        assert any(data.shape == e.shape and (data == e).all() for e in expected), (round_, data.shape)

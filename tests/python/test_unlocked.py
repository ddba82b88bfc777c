"""Ctrl-C during calls that run without the interpreter lock: the tasks, reads, writes, the zoom and
the merge stop through the library's cancellation soon after the signal, write nothing (an old file
stays as it was, no temporary file is left) and raise KeyboardInterrupt; a call made on another
thread is not interrupted. Each case runs in a child interpreter that sends itself SIGINT from
inside the call: when the call logs a given line (a log sink of the test module), or from a Python
provider's first slice. A slow stop shows as log lines of later stages."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _tessera as t

PRELUDE = """
import json, os, pathlib, signal, sys, threading, time
import numpy as np
import tifffile
import _tessera as t
import _vorn_testing as vt
# A child of a pytest run in the background inherits SIGINT ignored: give it the interactive handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
ARGS = json.loads(sys.argv[1])
folder = pathlib.Path(ARGS["folder"])
# Every call that works without the lock logs where it comes from at verbose level 1.
vt.runtime.setVLogLevel("unlocked", 1)
UNLOCKED = "working without the interpreter lock"

def interrupted(call, line):
    # Runs call with SIGINT sent at the first log record holding `line`.
    vt.runtime.signalOnLog(line)
    start = time.process_time()
    try:
        call()
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    sent = vt.runtime.signalSentAt() is not None
    vt.runtime.disarmSignal()
    return {"outcome": outcome, "sent": sent, "cpu": time.process_time() - start}

def listing():
    return sorted(p.name for p in folder.iterdir())

def logged(name, text):
    path = folder / name
    return path.exists() and text in path.read_text(errors="replace")

def smooth(shape, seed, sigma=2.0):
    # Smoothed noise of 100..4000: box means of k voxels along each axis longer than 8 (NumPy only,
    # fast at any size), from noise k - 1 voxels longer there.
    k = int(2 * sigma) | 1
    grown = [n + k - 1 if n > 8 else n for n in shape]
    a = np.random.default_rng(seed).random(grown, dtype=np.float32)
    for axis, n in enumerate(shape):
        if n > 8:
            c = np.concatenate([np.zeros_like(np.take(a, [0], axis=axis)), np.cumsum(a, axis=axis)], axis=axis)
            a = (np.take(c, range(k, n + k), axis=axis) - np.take(c, range(0, n), axis=axis)) / k
    a = (a - a.min()) / max(float(a.max() - a.min()), 1e-9)
    return (100 + 3900 * a).astype(np.uint16)
"""


def run_child(script, tmp_path, **arguments):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = PRELUDE + textwrap.dedent(script)
    done = subprocess.run([sys.executable, "-c", code, json.dumps(dict(arguments, folder=str(tmp_path)))],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


TASKS = {
    # Spots in a 48 x 1024 x 1024 volume: some seconds of detection. The signal comes at the start;
    # the components (logged one by one, the last ones late in the run) are never reached.
    "puncta detection": ("""
        vol = smooth((48, 1024, 1024), 1, 1.0)
        rng = np.random.default_rng(2)
        for z, y, x in rng.integers(4, [44, 1020, 1020], (4000, 3)):
            vol[z - 1:z + 2, y - 2:y + 3, x - 2:x + 3] += 3000
        tifffile.imwrite(folder / "spots.tif", vol)
        task = t.ZPunctaDetection(str(folder / "spots.tif"))
        task.setInputFile(str(folder / "spots.tif"), 0, 0, 0, 0.5, 0.5, 1.0)
        task.setResultPunctaFilename(str(folder / "spots.vornp"))
        """, "Start Detect Puncta", "End Detect Puncta", ["spots.vornp"]),
    # Ten sections of 1024 x 1024, each the one before moved: a pair takes most of a second.
    "sections registration": ("""
        big = smooth((1088, 1088), 3, 4.0)
        tifffile.imwrite(folder / "stack.tif",
                         np.stack([np.roll(big, (k, 2 * k), (0, 1))[32:1056, 32:1056] for k in range(10)]))
        task = t.ZSectionsRegistration()
        task.setInputOutput([str(folder / "stack.tif")], str(folder / "registered.tif"), 0)
        task.setNumScales(2)
        """, "Start Sections Registration", "Registering Image 9", ["registered.tif"]),
    # A 3 x 3 grid of 8 x 768 x 768 tiles overlapping by 64 columns and rows, each pair searched
    # over whole tiles: pairs of overlap strips alone are matched before the signal is seen.
    "stitching": ("""
        truth = smooth((8, 3 * 704 + 64, 3 * 704 + 64), 4)
        files = []
        for k in range(9):
            row, col = divmod(k, 3)
            files.append(str(folder / f"tile{k + 1}.tif"))
            tifffile.imwrite(files[-1], truth[:, row * 704:row * 704 + 768, col * 704:col * 704 + 768])
        task = t.ZStitchImage()
        task.setInputFilenames(files)
        task.setTileGridFromLayout(3, 3)
        task.setMaxOverlapRate(1.0)
        task.setResultFilename(str(folder / "stitched.tif"))
        """, "Start Stitching", "merge summary", ["stitched.tif", "stitched_ch1.v3draw"]),
    # Two channels of 16 x 1024 x 1024, the second one moved.
    "chromatic shift correction": ("""
        a = smooth((16, 1024, 1024), 5)
        tifffile.imwrite(folder / "two.tif", np.stack([a, np.roll(a, (1, 3, 2), (0, 1, 2))], axis=1),
                         imagej=True)
        task = t.ZChromaticShiftCorrection()
        task.setInputOutput(str(folder / "two.tif"), str(folder / "corrected.tif"))
        task.setReferenceChannel(0)
        task.setTargetChannel(1)
        task.setTransform("Translation")
        task.setNumScales(2)
        """, "run 0x", "saved", ["corrected.tif"]),
}


@pytest.mark.parametrize("name", list(TASKS))
def test_ctrl_c_cancels_a_task_that_then_writes_nothing(tmp_path, name):
    setup, trigger, late_line, results = TASKS[name]
    script = setup + """
        # Old results stay as they are.
        for name in ARGS["results"]:
            (folder / name).write_text("old")
        before = listing()
        task.setLogFile(str(folder / "run.log"))
        out = interrupted(task.run, ARGS["trigger"])
        out["old kept"] = all((folder / name).read_text(errors="replace") == "old" for name in ARGS["results"])
        out["new files"] = sorted(set(listing()) - set(before) - {"run.log"})
        out["late line"] = logged("run.log", ARGS["late"])
        out["started"] = logged("run.log", ARGS["trigger"])
        # The worker that ran it serves the next call.
        out["next call"] = t.Kelp(np.ones((1, 1, 4, 4), np.uint8)).zoom(2, 2, 1).data[0].shape
        print(json.dumps(out))
    """
    out = run_child(script, tmp_path, trigger=trigger, late=late_line, results=results)
    assert out["sent"] and out["started"], out
    assert out["outcome"] == "KeyboardInterrupt", out
    assert out["old kept"] and out["new files"] == [], out
    assert not out["late line"], out
    assert out["next call"] == [1, 1, 8, 8]


def test_ctrl_c_stops_a_zoom_and_leaves_the_image(tmp_path):
    script = """
        img = t.Kelp(smooth((1, 96, 256, 256), 6))
        before = img.data[0].copy()
        out = interrupted(lambda: img.zoom(3, 3, 3, t.Interpolant.Lanczos3), UNLOCKED)
        out["unchanged"] = img.data[0].shape == before.shape and bool((img.data[0] == before).all())
        out["next zoom"] = img.zoom(0.5, 0.5, 0.5).data[0].shape
        print(json.dumps(out))
    """
    out = run_child(script, tmp_path)
    assert out["sent"] and out["outcome"] == "KeyboardInterrupt" and out["unchanged"], out
    assert out["next zoom"] == [1, 48, 128, 128]


WRITES = {
    "save": """
        p = t.KelpWriteParameters()
        p.compression = t.Compression.LZW
        img = t.Kelp(smooth((2, 48, 1024, 1024), 7))
        call = lambda: img.save(str(folder / "out.tif"), paras=p)
        """,
    "merge save": """
        a = smooth((1, 24, 1024, 1536), 8)
        t.Kelp(a[..., :1024].copy()).save(str(folder / "left.tif"))
        t.Kelp(a[..., 512:].copy()).save(str(folder / "right.tif"))
        box = t.KelpRegion((0, 0, 0, 0, 0), (1024, 1024, 24, 1, 1))
        merge = t.KelpMerge()
        merge.addImg(t.KelpTileSubBlock(t.KelpSource(str(folder / "left.tif"), box)), (0, 0, 0, 0, 0), "left")
        merge.addImg(t.KelpTileSubBlock(t.KelpSource(str(folder / "right.tif"), box)), (512, 0, 0, 0, 0), "right")
        merge.resolveLocations()
        call = lambda: merge.save(str(folder / "out.tif"))
        """,
}


@pytest.mark.parametrize("name", list(WRITES))
def test_ctrl_c_during_a_write_keeps_the_old_file(tmp_path, name):
    script = WRITES[name] + """
        (folder / "out.tif").write_text("old")
        before = listing()
        out = interrupted(call, UNLOCKED)
        out["old kept"] = (folder / "out.tif").read_text(errors="replace") == "old"
        out["new files"] = sorted(set(listing()) - set(before))
        print(json.dumps(out))
    """
    out = run_child(script, tmp_path)
    assert out["sent"] and out["outcome"] == "KeyboardInterrupt", out
    assert out["old kept"] and out["new files"] == [], out


def test_ctrl_c_from_a_python_provider_ends_its_write(tmp_path):
    script = """
        class Planes(t.KelpSliceProvider):
            served = 0
            def imgInfo(self):
                return t.KelpInfo(256, 256, 64, 1, 1, bytePerVox=2)
            def slice(self, z, tt):
                Planes.served += 1
                if Planes.served == 1:
                    os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C at the first plane
                time.sleep(0.01)
                return t.Kelp(np.full((1, 1, 256, 256), z, np.uint16))
        (folder / "out.tif").write_text("old")
        try:
            t.Kelp.writeImg(str(folder / "out.tif"), Planes())
            outcome = "completed"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        print(json.dumps({"outcome": outcome, "served": Planes.served, "files": listing(),
                          "old kept": (folder / "out.tif").read_text(errors="replace") == "old"}))
    """
    out = run_child(script, tmp_path)
    assert out["outcome"] == "KeyboardInterrupt" and out["old kept"] and out["files"] == ["out.tif"], out
    assert out["served"] < 64, out


def test_ctrl_c_ends_a_read_and_the_next_read_works(tmp_path):
    script = """
        p = t.KelpWriteParameters()
        p.compression = t.Compression.LZW
        t.Kelp(smooth((2, 48, 1024, 1024), 9)).save(str(folder / "big.tif"), paras=p)
        out = interrupted(lambda: t.Kelp(str(folder / "big.tif")), UNLOCKED)
        out["ratio"] = interrupted(lambda: t.Kelp(str(folder / "big.tif"), xRatio=3, yRatio=3), UNLOCKED)["outcome"]
        out["next"] = t.Kelp(str(folder / "big.tif"), t.KelpRegion((0, 0, 0, 0, 0), (8, 8, 1, 1, 1))).data[0].shape
        print(json.dumps(out))
    """
    out = run_child(script, tmp_path)
    assert out["sent"] and out["outcome"] == "KeyboardInterrupt" and out["ratio"] == "KeyboardInterrupt", out
    assert out["next"] == [1, 1, 8, 8]


def test_a_call_on_another_thread_is_not_interrupted(tmp_path):
    """Python delivers SIGINT to the main thread: a zoom on another thread ends normally, and the main
    thread gets its KeyboardInterrupt in its own next Python code."""
    script = """
        img = t.Kelp(smooth((1, 48, 256, 256), 10))
        vt.runtime.signalOnLog(UNLOCKED)
        worker = threading.Thread(target=lambda: img.zoom(2, 2, 2, t.Interpolant.Lanczos3))
        where = "none"
        try:
            worker.start()
            while worker.is_alive():
                time.sleep(0.005)
        except KeyboardInterrupt:
            where = "main thread"
        worker.join()
        print(json.dumps({"where": where, "sent": vt.runtime.signalSentAt() is not None,
                          "zoomed": img.data[0].shape}))
    """
    out = run_child(script, tmp_path)
    assert out == {"where": "main thread", "sent": True, "zoomed": [1, 96, 512, 512]}

"""Reads of damaged and crafted files in a child interpreter, so that a reader that crashes, hangs or
sizes memory from a header cannot take the tests with it. The child runs under RLIMIT_AS (1 GiB
beyond what it has mapped once the module is imported; not under AddressSanitizer, which maps
terabytes of shadow memory) and RLIMIT_CPU (60 seconds); a generous wall-clock watchdog catches
only hangs that use no processor time. Each read must end in a result or a ZException."""
import collections
import json
import os
import re
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys
import numpy as np
import _tessera as t
import _vorn_testing as vt

def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

if sys.argv[1] == "1":
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (1 << 30), resource.RLIM_INFINITY))
resource.setrlimit(resource.RLIMIT_CPU, (60, 70))
args = json.loads(sys.argv[3])

def attempt(f):
    # f() as a result, or "refused: " and the ZException message: for many reads in one child.
    try:
        return f()
    except t.ZException as e:
        return "refused: " + str(e)

try:
    value = eval(sys.argv[2], {"t": t, "vt": vt, "np": np, "args": args, "attempt": attempt})
    print(json.dumps({"kind": "result", "text": repr(value)}))
except t.ZException as e:
    print(json.dumps({"kind": "refused", "text": str(e)}))
except BaseException as e:
    print(json.dumps({"kind": "error", "text": type(e).__name__ + ": " + str(e)}))
"""

Outcome = collections.namedtuple("Outcome", "kind text")

# What a reader is asked to do with args[0], the file.
READS = {
    "read": "t.Kelp(args[0]).info",
    "infos": "t.Kelp.readImgInfos(args[0])",
    "puncta": "len(t.ZPuncta(args[0]).data)",
    "mesh": "t.ZMesh(args[0])",
}


def child_env(**extra):
    """The environment of a limited child. glibc gives each thread that allocates an arena of its
    own, reserving 64 MiB of address space apiece: on a machine of many cores the worker threads'
    arenas alone would fill the 1 GiB limit, so the child keeps to two."""
    return dict(os.environ, MALLOC_ARENA_MAX="2", **extra)


def save_past_file_size_limit(prepare, save, target, limit):
    """Runs `prepare`, then `save` with every write past `limit` bytes of a file failing as on a full
    disk (RLIMIT_FSIZE, SIGXFSZ ignored), in a child (Python statements, with _tessera as t, NumPy as
    np and the target's path as `target`). Gives "saved", or "refused " and a ZException's message."""
    script = ("import resource, signal, sys\nimport numpy as np\nimport _tessera as t\ntarget = sys.argv[1]\n"
              + prepare + "\nsignal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.RLIM_INFINITY))\n" % limit
              + "try:\n    " + save + "\n    print('saved')\n"
              "except t.ZException as e:\n    print('refused', str(e))\n")
    done = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True, text=True,
                          env=child_env(GLOG_minloglevel="3"))
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def run_guarded(expression, *args, timeout=300):
    """`expression` (Python, with _tessera as t, _vorn_testing as vt, NumPy as np, the JSON-able
    `args` and attempt(f), which gives f() or "refused: " + a ZException's message) evaluated in a
    limited child: kind "result" (text: the value's repr), "refused" (a ZException, text: its
    message), "error" (another exception), "signal" (text: the signal's number) or "hang"."""
    env = child_env(GLOG_minloglevel="3")
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, "0" if sanitized() else "1", expression, json.dumps(args)],
                              capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return Outcome("hang", "no answer within %d seconds" % timeout)
    if done.returncode < 0:
        return Outcome("signal", str(-done.returncode))
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return Outcome("error", "exit %d: %s" % (done.returncode, done.stderr[-2000:]))
    answer = json.loads(lines[-1])
    return Outcome(answer["kind"], answer["text"])


def read_guarded(path, what="read", timeout=300):
    return run_guarded(READS[what], str(path), timeout=timeout)


def expect_refused(path, pattern, what="read"):
    """The read of `path` ends in a ZException that names the file and matches `pattern`."""
    out = read_guarded(path, what)
    assert out.kind == "refused", out
    assert os.path.basename(str(path)) in out.text and re.search(pattern, out.text), out.text
    return out.text


def expect_answer(path, what="read"):
    """The read of `path` ends in a result or a ZException (never a signal, a hang, another error)."""
    out = read_guarded(path, what)
    assert out.kind in ("result", "refused"), out
    return out


def bit_flips(path, offset, bits, folder):
    """Copies of the file at `path` in `folder`, the k-th with bit k (from byte `offset` on) flipped."""
    data = open(path, "rb").read()
    suffix = os.path.splitext(str(path))[1]
    paths = []
    for bit in range(bits):
        bad = bytearray(data)
        bad[offset + bit // 8] ^= 1 << (bit % 8)
        paths.append(os.path.join(str(folder), "flip%d%s" % (bit, suffix)))
        with open(paths[-1], "wb") as f:
            f.write(bad)
    return paths


def read_each(paths, expression):
    """`expression` (of the file `p`) for each path, in one limited child: the values, or "refused"
    for a ZException. A crash, a hang or another error fails the caller's assertion."""
    out = run_guarded("[(lambda r: 'refused' if isinstance(r, str) and r.startswith('refused: ') else r)"
                      "(attempt(lambda p=p: %s)) for p in args]" % expression, *paths)
    assert out.kind == "result", out
    return eval(out.text)


def expect_all_refused(attempts, pattern, *args):
    """Each of `attempts` (expressions, as for run_guarded, of `args`) ends in a ZException whose
    message matches `pattern`, all in one limited child."""
    out = run_guarded("[%s]" % ", ".join("attempt(lambda: %s)" % a for a in attempts), *args)
    assert out.kind == "result", out
    for attempt, got in zip(attempts, eval(out.text)):
        assert isinstance(got, str) and got.startswith("refused: "), (attempt, got)
        assert re.search(pattern, got[len("refused: "):]), (attempt, got)

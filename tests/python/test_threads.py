# One image used from several Python threads at once. Calls that run without the interpreter lock
# work on a snapshot taken under it, and in-place calls publish their result under it, so racing
# calls never read a block another call has freed, and every result is an image one of the calls
# could have seen. Each race runs many times in a child process under a watchdog: a crash or a hang
# there fails the test instead of taking pytest down.
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _tessera as t

WATCHDOG_SECONDS = 240
ROUNDS = 60
CONSTANT = 3.0  # resampling a constant image gives the constant: any other value is a torn read


def constant(shape, dtype=np.float32):
    return t.Kelp(np.full(shape, CONSTANT, dtype))


def in_parallel(*calls):
    """Runs each call on its own thread, started together; returns the errors they raised."""
    errors = []
    barrier = threading.Barrier(len(calls))

    def run(call):
        barrier.wait()
        try:
            call()
        except t.ZException as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def shape_of(img):
    i = img.info
    return (i.numChannels, i.depth, i.height, i.width)


def check_arrays(img, shapes):
    assert shape_of(img) in shapes
    for array in img.data:
        assert array.shape in shapes and np.all(array == CONSTANT)


def race_add_while_the_operand_is_resized(rounds, tmp):
    for _ in range(rounds):
        a = t.Kelp(np.zeros((1, 8, 512, 512), np.uint16))
        b = t.Kelp(np.ones((1, 8, 512, 512), np.float64))
        errors = in_parallel(lambda: a.__iadd__(b), lambda: b.resize(4, 4, 1, t.Interpolant.Nearest))
        # Either the sum saw b before the resize, or the sizes no longer matched and a is unchanged.
        expected = 0 if errors else 1
        assert np.all(a.data[0] == expected) and shape_of(b) == (1, 1, 4, 4)


def race_two_threads_resize_one_image(rounds, tmp):
    sizes = [(300 + k, 200 + k, 4) for k in range(6)] + [(500 - k, 250 - k, 4) for k in range(6)]
    shapes = {(1, d, h, w) for w, h, d in sizes}
    for _ in range(rounds):
        img = constant((1, 4, 512, 512))

        def resize(part):
            for w, h, d in part:
                check_arrays(img.resize(w, h, d, t.Interpolant.Linear), shapes)

        in_parallel(lambda: resize(sizes[:6]), lambda: resize(sizes[6:]))
        check_arrays(img, {(1, d, h, w) for w, h, d in (sizes[5], sizes[11])})


def resizing(img, sizes, scribble=True):
    """Resizes img through the sizes; with scribble, after each resize, memory the allocator hands
    out again (the blocks the resize gave up, unless a call still uses them) is overwritten with -1,
    so a call that reads a freed block sees other values when it does not crash."""

    def resize():
        for w, h, d in sizes:
            img.resize(w, h, d, t.Interpolant.Nearest)
            if scribble:
                np.full(img.info.width * img.info.height * img.info.depth * 2, -1, np.float32)

    return resize


def race_arrays_and_info_while_resized(rounds, tmp):
    # Many quick resizes of a small image with many channels: the window between reading an
    # image's blocks or info and another thread replacing them is short, so the race needs many
    # turns, and long lists of blocks and channel names to hit.
    sizes = [(12 + k % 5, 12 + k % 3, 1) for k in range(50 * rounds)]
    shapes = {(32, d, h, w) for w, h, d in sizes} | {(32, 1, 16, 16)}
    img = constant((32, 1, 16, 16))
    done = threading.Event()

    def read():
        turn = 0
        while not done.is_set():
            arrays = img.data + img.to_arrays("numpy")
            info = img.info
            turn += 1
            if turn % 16 == 0:  # checking every turn would leave fewer turns to race
                assert len(info.channelNames) == 32 and len(info.channelColors) == 32
                for array in arrays:
                    assert array.shape in shapes and np.all(array == CONSTANT)

    def resize():
        resizing(img, sizes)()
        done.set()

    in_parallel(read, resize)


def race_copies_while_resized(rounds, tmp):
    sizes = [(500 - k, 400 + k, 2) for k in range(6)]
    shapes = {(1, d, h, w) for w, h, d in sizes} | {(1, 2, 512, 512)}
    for _ in range(rounds):
        img = constant((1, 2, 512, 512))

        def copy():
            for _ in range(4):
                check_arrays(img * 1.0, shapes)
                doubled = img + img  # both operands taken at one moment: always the same extents
                assert shape_of(doubled) in shapes and np.all(doubled.data[0] == 2 * CONSTANT)

        in_parallel(copy, resizing(img, sizes))


def race_save_while_resized(rounds, tmp):
    import tifffile

    sizes = [(500 - k, 400 + k, 2) for k in range(6)]
    shapes = {(d, h, w) for w, h, d in sizes} | {(2, 512, 512)}
    path = os.path.join(tmp, "raced.tif")
    for _ in range(rounds):
        img = constant((1, 2, 512, 512))

        def save():
            for _ in range(4):
                img.save(path, t.FileFormat.Tiff)
            stored = tifffile.imread(path)
            assert stored.shape in shapes and np.all(stored == CONSTANT)

        in_parallel(save, resizing(img, sizes))


def race_save_while_added_to_in_place(rounds, tmp):
    # An in-place operator writes into the blocks the save's snapshot shares (as in NumPy): the file
    # may hold voxels from before and after each addition, but every voxel is one of the values it
    # passed through, and nothing else in the file or the image is touched.
    import tifffile

    path = os.path.join(tmp, "added.tif")
    additions = 5
    for _ in range(rounds):
        img = t.Kelp(np.zeros((1, 2, 256, 256), np.uint16))

        def save():
            for _ in range(3):
                img.save(path, t.FileFormat.Tiff)
                stored = tifffile.imread(path)
                assert stored.shape == (2, 256, 256) and stored.min() >= 0 and stored.max() <= additions

        def add():
            nonlocal img
            for _ in range(additions):
                img += 1

        in_parallel(save, add)
        assert np.all(img.data[0] == additions)


RACES = {name[len("race_"):]: fn for name, fn in globals().items() if name.startswith("race_")}


@pytest.mark.parametrize("race", sorted(RACES))
def test_racing_calls_on_one_image(race, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        result = subprocess.run([sys.executable, __file__, race, str(ROUNDS), str(tmp_path)], env=env,
                                capture_output=True, text=True, timeout=WATCHDOG_SECONDS)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{race} hung for {WATCHDOG_SECONDS} s: {e.stderr}")
    assert result.returncode == 0, f"{race} ended with {result.returncode}:\n{result.stderr[-3000:]}"
    assert result.stdout == "ok\n"


if __name__ == "__main__":
    import faulthandler

    faulthandler.enable()
    sys.setswitchinterval(1e-4)  # threads take turns often: more interleavings per round
    RACES[sys.argv[1]](int(sys.argv[2]), sys.argv[3])
    print("ok")

#!/usr/bin/python3
"""Speed of .vornp puncta files side by side with h5py writing and reading the same layout.

The list: N puncta of 30 voxels each (texts on every tenth). vorn writes it with ZPuncta.save and
reads it with ZPuncta(filename); h5py writes the same groups, attributes and datasets
("Puncta/Punctum<k>" with "Summary", "VoxelLocations", "VoxelIntensities", "Version", "Number") from
NumPy arrays, and reads every one of them back into arrays. The files are first checked to hold the
same values (vorn reads h5py's file, h5py reads vorn's). Each row prints the median of several
repeats after a warm-up (vorn and h5py in turns, so both meet the same load of a shared machine) and
the ratio h5py ms / vorn ms (above 1: vorn is faster). Run with PYTHONPATH pointing at the built
module (build/python). --quick: 500 puncta, one repeat (the smoke run).
"""
import argparse
import os
import sys
import tempfile

import h5py
import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jpegxr_benchmark import median_ms  # noqa: E402

VOXELS = 30


def make_puncta(n):
    rng = np.random.default_rng(0)
    puncta = []
    for k in range(n):
        locations = (rng.integers(0, 2000, 3) + rng.integers(-3, 4, (VOXELS, 3))).astype(np.int32)
        p = t.ZPunctum(np.asfortranarray(locations), rng.uniform(10.0, 255.0, VOXELS))
        if k % 10 == 0:
            p.name, p.comment = f"p{k}", "benchmark"
        puncta.append(p)
    return t.ZPuncta(puncta)


def arrays_of(puncta):
    """What h5py writes for each punctum: texts, the 13 summary values and the voxel arrays."""
    out = []
    for p in puncta.data:
        summary = np.array([p.z, p.x, p.y, p.maxIntensity, p.meanIntensity, p.sDevOfIntensity, p.volSize, p.mass,
                            p.radius, p.color.r, p.color.g, p.color.b, p.score])
        # The locations as stored: their column-major storage under the extents (n, 3).
        stored = np.asarray(p.voxelLocations).ravel(order="F").reshape(-1, 3)
        out.append(({"Name": p.name, "Comment": p.comment}, summary, stored, np.array(p.voxelIntensities)))
    return out


def h5py_write(path, items):
    with h5py.File(path, "w") as f:
        g = f.create_group("Puncta")
        g.attrs.create("Version", 100, dtype=np.int32)
        for k, (texts, summary, locations, intensities) in enumerate(items, 1):
            pg = g.create_group(f"Punctum{k}")
            for name, text in texts.items():
                if text:
                    pg.attrs[name] = text
            pg["Summary"] = summary
            pg["VoxelLocations"] = locations
            pg["VoxelIntensities"] = intensities
        g.attrs.create("Number", len(items), dtype=np.int32)


def h5py_read(path):
    items = []
    with h5py.File(path, "r") as f:
        g = f["Puncta"]
        _ = g.attrs["Version"]
        for k in range(1, int(g.attrs["Number"]) + 1):
            pg = g[f"Punctum{k}"]
            texts = {name: pg.attrs[name] for name in ("Name", "Comment") if name in pg.attrs}
            items.append((texts, pg["Summary"][()], pg["VoxelLocations"][()], pg["VoxelIntensities"][()]))
    return items


def check_same(folder, puncta, items):
    vorn_file, peer_file = os.path.join(folder, "check.vornp"), os.path.join(folder, "check_h5py.vornp")
    puncta.save(vorn_file)
    h5py_write(peer_file, items)
    for (texts, summary, locations, intensities), (t2, s2, l2, i2) in zip(items, h5py_read(vorn_file)):
        assert texts.get("Name", "") == t2.get("Name", "")
        np.testing.assert_array_equal(summary, s2)
        np.testing.assert_array_equal(locations, l2)
        np.testing.assert_array_equal(intensities, i2)
    back = t.ZPuncta(peer_file).data
    assert len(back) == len(puncta.data)
    for p, q in zip(puncta.data, back):
        assert (p.name, p.x, p.radius, p.score) == (q.name, q.x, q.radius, q.score)
        np.testing.assert_array_equal(p.voxelLocations, q.voxelLocations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    args = parser.parse_args()
    n, repeats = (500, 1) if args.quick else (100000, 3)
    puncta = make_puncta(n)
    items = arrays_of(puncta)
    print(f"{'operation':<12} {'puncta':<8} {'voxels':<7} {'vorn ms':>10} {'peer':<6} {'peer ms':>10} {'ratio':>8}")
    with tempfile.TemporaryDirectory() as folder:
        check_same(folder, puncta, items)
        vorn_file, peer_file = os.path.join(folder, "v.vornp"), os.path.join(folder, "h.vornp")
        vorn_ms, peer_ms = median_ms(lambda: puncta.save(vorn_file), lambda: h5py_write(peer_file, items), repeats)
        print(f"{'write':<12} {n:<8} {VOXELS:<7} {vorn_ms:10.1f} {'h5py':<6} {peer_ms:10.1f} {peer_ms / vorn_ms:8.2f}",
              flush=True)
        vorn_ms, peer_ms = median_ms(lambda: t.ZPuncta(vorn_file), lambda: h5py_read(peer_file), repeats)
        print(f"{'read':<12} {n:<8} {VOXELS:<7} {vorn_ms:10.1f} {'h5py':<6} {peer_ms:10.1f} {peer_ms / vorn_ms:8.2f}",
              flush=True)
    print("ratio: h5py ms / vorn ms (above 1: vorn is faster)")


if __name__ == "__main__":
    main()

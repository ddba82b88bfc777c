#!/usr/bin/python3
"""Speed and peak memory of the mesh label image and the puncta mesh side by side with VTK.

toLabelImg: a sphere mesh (radius 0.4 N, resolution 32) into an N^3 label image; the peer puts the
same N^3 points into VTK poly data and runs vtkSelectEnclosedPoints on the same surface. Both are
first checked to give the same labels. createPunctaMesh: one sphere of resolution 8 per punctum of
a random list; the peer appends the vtkSphereSource outputs and cleans them (vtkAppendPolyData,
vtkCleanPolyData). Each side runs in a child process of its own, so its peak memory is its own: the
rows print the time (ms, median of the repeats), the growth of the peak resident size over the
state before the work (MB) and the ratios peer / vorn (above 1: vorn is faster or smaller). Run
with PYTHONPATH pointing at the built module (build/python). --quick: N = 32 and 200 puncta, one
repeat (the smoke run).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

import vtk  # noqa: E402
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402


def sphere_mesh(n):
    c = n / 2.0
    return t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(c, c, c, 0.4 * n)]), 32)


def surface_of(mesh):
    pd = vtk.vtkPolyData()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(mesh.vertices, deep=True))
    pd.SetPoints(points)
    cells = vtk.vtkCellArray()
    offsets = np.arange(0, len(mesh.indices) + 1, 3, dtype=np.int64)
    cells.SetData(numpy_to_vtk(offsets, deep=True), numpy_to_vtk(mesh.indices.astype(np.int64), deep=True))
    pd.SetPolys(cells)
    return pd


def vtk_label(surface, n):
    z, y, x = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    grid = np.c_[x.ravel(), y.ravel(), z.ravel()].astype(np.float64)
    del x, y, z
    query = vtk.vtkPolyData()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(grid, deep=True))
    del grid
    query.SetPoints(points)
    select = vtk.vtkSelectEnclosedPoints()
    select.SetInputData(query)
    select.SetSurfaceData(surface)
    select.SetTolerance(1e-6)
    select.Update()
    return vtk_to_numpy(select.GetOutput().GetPointData().GetArray("SelectedPoints")).reshape(n, n, n)


def random_puncta(count):
    rng = np.random.default_rng(0)
    xyz = rng.uniform(0, 500, size=(count, 3))
    r = rng.uniform(1, 4, count)
    return [(float(a), float(b), float(c), float(d)) for (a, b, c), d in zip(xyz, r)]


def vtk_puncta(spheres):
    append = vtk.vtkAppendPolyData()
    for x, y, z, r in spheres:
        s = vtk.vtkSphereSource()
        s.SetCenter(x, y, np.float32(z))
        s.SetRadius(np.float32(r))
        s.SetThetaResolution(8)
        s.SetPhiResolution(8)
        s.LatLongTessellationOff()
        s.SetOutputPointsPrecision(vtk.vtkAlgorithm.SINGLE_PRECISION)
        s.Update()
        append.AddInputData(s.GetOutput())
    clean = vtk.vtkCleanPolyData()
    clean.SetInputConnection(append.GetOutputPort())
    clean.Update()
    return clean.GetOutput()


def child(case, side, size, repeats):
    """Runs one side in this process; prints its median ms and peak growth in MB as JSON."""
    if case == "label":
        mesh = sphere_mesh(size)
        surface = surface_of(mesh)
        work = (lambda: mesh.toLabelImg(size, size, size)) if side == "vorn" else (lambda: vtk_label(surface, size))
    else:
        spheres = random_puncta(size)
        puncta = t.ZPuncta([t.ZPunctum(*s) for s in spheres])
        work = (lambda: t.ZMesh.createPunctaMesh(puncta, 8)) if side == "vorn" else (lambda: vtk_puncta(spheres))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = work()
        times.append((time.perf_counter() - start) * 1000.0)
        del result
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"ms": float(np.median(times)), "mb": (peak - before) / 1024.0}))


def run_child(case, side, size, repeats):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case, side, str(size), str(repeats)],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])


def check(n, count):
    mesh = sphere_mesh(n)
    assert np.array_equal(mesh.toLabelImg(n, n, n).data[0][0], vtk_label(surface_of(mesh), n))
    spheres = random_puncta(count)
    ours = t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(*s) for s in spheres]), 8)
    theirs = vtk_puncta(spheres)
    assert len(ours.vertices) == theirs.GetNumberOfPoints() and len(ours.indices) == 3 * theirs.GetNumberOfCells()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, side, size, repeats = args.child
        child(case, side, int(size), int(repeats))
        return
    n, count, repeats = (32, 200, 1) if args.quick else (256, 10000, 3)
    check(min(n, 48), min(count, 500))
    print(f"{'operation':<22} {'vorn ms':>9} {'vorn MB':>8} {'peer':<24} {'peer ms':>9} {'peer MB':>8} "
          f"{'time':>6} {'memory':>7}")
    for case, size, label, peer in (("label", n, f"toLabelImg {n}^3", "vtkSelectEnclosedPoints"),
                                    ("puncta", count, f"createPunctaMesh {count}", "append+clean")):
        ours = run_child(case, "vorn", size, repeats)
        theirs = run_child(case, "vtk", size, repeats)
        memory = theirs["mb"] / ours["mb"] if ours["mb"] > 0 else float("inf")
        print(f"{label:<22} {ours['ms']:9.1f} {ours['mb']:8.1f} {peer:<24} {theirs['ms']:9.1f} {theirs['mb']:8.1f} "
              f"{theirs['ms'] / ours['ms']:6.2f} {memory:7.2f}", flush=True)
    print("ratios: peer / vorn (above 1: vorn is faster, or needs less memory)")


if __name__ == "__main__":
    main()

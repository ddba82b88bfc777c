"""Triangle meshes: the Python face of ZMesh, normals and transforms against NumPy, the builders
against the same VTK sources and filters, and the label image against VTK's enclosed-points test."""
import importlib.util
import math
import os

import numpy as np
import pytest

import _tessera as t
from benchsupport import BENCHMARKS, run_quick

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402

# The benchmark's VTK peers (the stencil fill of a surface) serve as the oracles here too.
_spec = importlib.util.spec_from_file_location("mesh_benchmark", os.path.join(BENCHMARKS, "mesh_benchmark.py"))
mesh_benchmark = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(mesh_benchmark)


def mesh_of(vertices, indices=None, kind=t.ZMeshType.TRIANGLES):
    mesh = t.ZMesh(kind)
    mesh.vertices = np.asarray(vertices, np.float32)
    if indices is not None:
        mesh.indices = np.asarray(indices, np.uint32)
    return mesh


def triangles_of(mesh, tmp_path):
    """The mesh's triangles, as the precomputed writer lists them (a strip or fan turned into triangles;
    the indices of a TRIANGLES mesh as stored, the ones past the last whole triangle ignored here)."""
    path = tmp_path / "tri.precomputed_mesh"
    mesh.save(str(path))
    raw = path.read_bytes()
    n = int(np.frombuffer(raw[:4], np.uint32)[0])
    elements = np.frombuffer(raw[4 + 12 * n:], np.uint32)
    return elements[:len(elements) // 3 * 3].reshape(-1, 3).tolist()


def polydata_arrays(pd):
    points = vtk_to_numpy(pd.GetPoints().GetData())
    polys = vtk_to_numpy(pd.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    return points, polys


def numpy_normals(vertices, triangles):
    normals = np.zeros_like(vertices)
    for a, b, c in triangles:
        f = np.cross(vertices[b] - vertices[a], vertices[c] - vertices[a])
        normals[[a, b, c]] += f
    with np.errstate(invalid="ignore", divide="ignore"):
        return normals * (1.0 / np.linalg.norm(normals, axis=1))[:, None]


def vtk_sphere(center, radius, resolution):
    s = vtk.vtkSphereSource()
    s.SetCenter(*center)
    s.SetRadius(radius)
    s.SetThetaResolution(resolution)
    s.SetPhiResolution(resolution)
    s.SetStartTheta(0)
    s.SetEndTheta(360)
    s.SetStartPhi(0)
    s.SetEndPhi(180)
    s.LatLongTessellationOff()
    s.SetOutputPointsPrecision(vtk.vtkAlgorithm.SINGLE_PRECISION)
    return s


def append_clean(sources):
    append = vtk.vtkAppendPolyData()
    for s in sources:
        s.Update()
        append.AddInputData(s.GetOutput())
    clean = vtk.vtkCleanPolyData()
    clean.SetInputConnection(append.GetOutputPort())
    clean.Update()
    return clean.GetOutput()


def puncta(*spheres):
    return t.ZPuncta([t.ZPunctum(*s) for s in spheres])


# (type, number of vertices, indices, triangles)
RULES = [
    (t.ZMeshType.TRIANGLE_STRIP, 4, None, [[0, 1, 2], [2, 1, 3]]),
    (t.ZMeshType.TRIANGLE_STRIP, 5, [4, 3, 2, 1, 0], [[4, 3, 2], [2, 3, 1], [2, 1, 0]]),
    (t.ZMeshType.TRIANGLE_FAN, 6, [0, 1, 2, 3, 4, 5], [[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 5]]),
    (t.ZMeshType.TRIANGLES, 7, None, [[0, 1, 2], [3, 4, 5]]),
    (t.ZMeshType.TRIANGLES, 3, [2, 1, 0, 1, 2, 0, 1], [[2, 1, 0], [1, 2, 0]]),
    (t.ZMeshType.TRIANGLE_STRIP, 2, None, []),
    (t.ZMeshType.TRIANGLE_FAN, 1, None, []),
    (t.ZMeshType.TRIANGLES, 0, None, []),
]


@pytest.mark.parametrize("kind,n,indices,expected", RULES)
def test_triangle_rules(tmp_path, kind, n, indices, expected):
    mesh = t.ZMesh(kind)
    if n:
        mesh.vertices = np.arange(3 * n, dtype=np.float32).reshape(n, 3)
    if indices is not None:
        mesh.indices = np.array(indices, np.uint32)
    assert repr(mesh) == f"<_tessera.ZMesh {len(expected)} triangles>"
    assert triangles_of(mesh, tmp_path) == expected


def test_python_face_of_the_arrays():
    mesh = t.ZMesh()
    assert repr(mesh) == "<_tessera.ZMesh 0 triangles>" and repr(t.ZMesh(t.ZMeshType.TRIANGLE_STRIP)) == repr(mesh)
    assert mesh.type == t.ZMeshType.TRIANGLES and t.ZMesh(5).type == t.ZMeshType.TRIANGLE_STRIP
    for name in ("vertices", "normals", "colors", "indices", "textureCoordinates1D", "textureCoordinates2D",
                 "textureCoordinates3D"):
        assert getattr(mesh, name) is None, name
    with pytest.raises(ValueError):
        t.ZMeshType(0)
    assert t.ZMeshType(4) is t.ZMeshType.TRIANGLES and str(t.ZMeshType.TRIANGLE_FAN) == "ZMeshType.TRIANGLE_FAN"
    with pytest.raises(TypeError):
        t.ZMesh(t.VoxelFormat.Float)

    source = np.arange(15, dtype=np.float64).reshape(5, 3)
    mesh.vertices = source
    view = mesh.vertices
    assert view.dtype == np.float32 and view.shape == (5, 3) and not view.flags.writeable
    assert np.array_equal(view, source)
    with pytest.raises(ValueError):
        view[0, 0] = 1
    # A setter gives new storage: the old view keeps its data.
    mesh.vertices = source[::-1] * 2
    assert np.array_equal(view, source) and np.array_equal(mesh.vertices, source[::-1] * 2)
    del mesh
    assert np.array_equal(view, source)

    mesh = t.ZMesh()
    mesh.vertices = source
    for name, value, text in [("vertices", np.zeros((5, 2)), "input array shape does not match output glm::vec3"),
                              ("colors", np.zeros((2, 3)), "input array shape does not match output glm::vec4"),
                              ("textureCoordinates2D", np.zeros(4), "input array shape does not match output glm::vec2"),
                              ("indices", np.zeros((3, 1)), "input array shape does not match output"),
                              ("textureCoordinates1D", np.zeros((2, 2)), "input array shape does not match output")]:
        with pytest.raises(t.ZException, match="^" + text + "$"):
            setattr(mesh, name, value)
    assert np.array_equal(mesh.vertices, source)
    mesh.colors = np.full((2, 4), 0.1, np.float64)
    assert mesh.colors.dtype == np.float32 and np.all(mesh.colors == np.float32(0.1))
    mesh.indices = np.array([0, 1, 2, 2, 1, 0], np.int64)[::2]  # strided rows are copied one by one
    assert mesh.indices.dtype == np.uint32 and mesh.indices.tolist() == [0, 2, 1]
    mesh.textureCoordinates3D = np.ones((1, 3))
    assert mesh.textureCoordinates3D.shape == (1, 3)
    mesh.vertices = np.zeros((0, 3))
    assert mesh.vertices is None
    assert repr(mesh_of(np.zeros((7, 3)))) == "<_tessera.ZMesh 2 triangles>"
    assert repr(mesh_of(np.zeros((6, 3)), range(6), t.ZMeshType.TRIANGLE_FAN)) == "<_tessera.ZMesh 4 triangles>"


def test_normals_equal_numpy_cross_products(tmp_path):
    rng = np.random.default_rng(5)
    vertices = rng.normal(size=(9, 3)).astype(np.float32)
    triangles = np.array([[0, 1, 2], [2, 1, 3], [3, 4, 0], [5, 6, 7], [7, 6, 0]], np.uint32)  # vertex 8 unused
    path = tmp_path / "n.precomputed_mesh"
    path.write_bytes(np.uint32(9).tobytes() + vertices.tobytes() + triangles.tobytes())
    mesh = t.ZMesh(str(path))
    expected = numpy_normals(vertices, triangles)
    assert np.allclose(mesh.normals[:8], expected[:8], atol=1e-6)
    assert np.all(np.isnan(mesh.normals[8]))


def test_transform_with_a_perspective_row_equals_numpy():
    p = puncta((3.0, 4.0, 5.0, 2.0))
    plain = t.ZMesh.createPunctaMesh(p, 8)
    tfmat = np.array([[1.5, 0.2, 0.0, 3.0], [0.0, 0.9, 0.1, -2.0], [0.3, 0.0, 1.0, 1.0], [0.01, 0.02, 0.0, 1.0]],
                     np.float32)
    moved = t.ZMesh.createPunctaMesh(p, 8, tfmat)
    v = plain.vertices
    h = np.c_[v, np.ones(len(v), np.float32)] @ tfmat.T
    expected = h[:, :3] / h[:, 3:]
    assert np.allclose(moved.vertices, expected, rtol=1e-6, atol=1e-5)
    assert np.allclose(moved.normals, numpy_normals(moved.vertices, moved.indices.reshape(-1, 3)), atol=1e-5)
    # The z scale (element (2, 2)) is applied to the centres before the spheres are built.
    scaled = t.ZMesh.createPunctaMesh(p, 8, np.diag([1, 1, 3, 1]).astype(np.float32))
    assert np.allclose(scaled.vertices[:, 2].min(), 13) and np.allclose(scaled.vertices[:, 2].max(), 17)
    with pytest.raises(TypeError):
        t.ZMesh.createPunctaMesh(p, 8, np.eye(3, dtype=np.float32))


def test_puncta_spheres_equal_vtk_sphere_sources():
    spheres = [(1.0, 2.0, 3.0, 1.5), (10.0, 2.0, 3.0, 2.5)]
    mesh = t.ZMesh.createPunctaMesh(puncta(*spheres), 12)
    points, polys = polydata_arrays(append_clean([vtk_sphere(s[:3], s[3], 12) for s in spheres]))
    assert np.array_equal(mesh.vertices, points)
    assert np.array_equal(mesh.indices.reshape(-1, 3), polys)
    assert mesh.normals.shape == points.shape
    # Resolution 2 builds spheres of resolution 4.
    low = t.ZMesh.createPunctaMesh(puncta(spheres[0]), 2)
    points, polys = polydata_arrays(append_clean([vtk_sphere(spheres[0][:3], spheres[0][3], 4)]))
    assert np.array_equal(low.vertices, points) and len(low.indices) == polys.size
    assert t.ZMesh.createPunctaMesh(t.ZPuncta(), 32).vertices is None


def test_sphere_area_within_one_percent():
    mesh = t.ZMesh.createPunctaMesh(puncta((0.0, 0.0, 0.0, 4.0)), 32)
    v = mesh.vertices.astype(np.float64)
    tri = v[mesh.indices.reshape(-1, 3)]
    area = 0.5 * np.linalg.norm(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]), axis=1).sum()
    assert abs(area - 4 * math.pi * 16) < 0.01 * 4 * math.pi * 16


def vtk_tube(line, radii):
    points = vtk.vtkPoints()
    points.SetDataTypeToFloat()
    for p in line:
        points.InsertNextPoint(*p)
    cells = vtk.vtkCellArray()
    cells.InsertNextCell(len(line))
    for i in range(len(line)):
        cells.InsertCellPoint(i)
    pd = vtk.vtkPolyData()
    pd.SetPoints(points)
    pd.SetLines(cells)
    r = numpy_to_vtk(np.asarray(radii, np.float32), deep=True)
    r.SetName("TubeRadius")
    pd.GetPointData().AddArray(r)
    pd.GetPointData().SetActiveScalars("TubeRadius")
    tube = vtk.vtkTubeFilter()
    tube.SetInputData(pd)
    tube.SetNumberOfSides(32)
    tube.CappingOn()
    tube.SidesShareVerticesOn()
    tube.SetVaryRadiusToVaryRadiusByAbsoluteScalar()
    tri = vtk.vtkTriangleFilter()
    tri.SetInputConnection(tube.GetOutputPort())
    return tri


# id type x y z radius parent: a root (type 2) above the soma node 2, whose three children start
# branches; node 4 continues into 5, node 6 branches into 7 and 8.
SWC = """1 2 0 0 0 1 -1
2 1 10 0 0 4 1
3 3 20 0 0 1 2
4 3 10 10 0 1 2
5 3 10 20 1 1 4
6 3 10 -10 0 1 2
7 3 15 -20 0 0.5 6
8 3 5 -20 0 0.5 6
"""


def test_swc_meshes_equal_vtk_pipelines(tmp_path):
    path = tmp_path / "n.swc"
    path.write_text(SWC)
    swc = t.ZSwc(str(path))
    zscale = 2.0
    soma, somaNodes, branches = t.ZMesh.createSwcMesh(swc, 1, np.diag([1, 1, zscale, 1]).astype(np.float32))
    nodes = {int(f[0]): [float(v) for v in f[1:]] for f in (line.split() for line in SWC.splitlines())}
    pos = {i: (n[1], n[2], zscale * n[3]) for i, n in nodes.items()}
    rad = {i: n[4] for i, n in nodes.items()}
    source = vtk_sphere(pos[2], 4, 32)
    source.Update()
    points, polys = polydata_arrays(source.GetOutput())
    assert np.array_equal(soma.vertices, points) and np.array_equal(soma.indices.reshape(-1, 3), polys)
    points, polys = polydata_arrays(append_clean([vtk_sphere(pos[2], 4, 32)]))  # the soma nodes are merged
    assert np.array_equal(somaNodes.vertices, points) and np.array_equal(somaNodes.indices.reshape(-1, 3), polys)
    # The branch 1 -> 2 ends at the soma and is not meshed; the others start at their parent.
    pieces = [[2, 3], [2, 4, 5], [2, 6], [6, 7], [6, 8]]
    expected = append_clean([vtk_tube([pos[i] for i in p], [rad[i] for i in p]) for p in pieces])
    points, polys = polydata_arrays(expected)
    assert np.array_equal(branches.vertices, points)
    assert np.array_equal(branches.indices.reshape(-1, 3), polys)

    # Without a soma node: empty soma meshes, the branch mesh still built.
    soma, somaNodes, branches = t.ZMesh.createSwcMesh(swc, 7)
    assert soma.vertices is None and somaNodes.vertices is None and branches.vertices is not None
    empty = t.ZMesh.createSwcMesh(t.ZSwc())
    assert isinstance(empty, tuple) and all(m.vertices is None for m in empty)


def vtk_enclosed(mesh, width, height, depth, tolerance=1e-6):
    pd = vtk.vtkPolyData()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(mesh.vertices, deep=True))
    pd.SetPoints(points)
    cells = vtk.vtkCellArray()
    for a, b, c in mesh.indices.reshape(-1, 3):
        cells.InsertNextCell(3, [int(a), int(b), int(c)])
    pd.SetPolys(cells)
    z, y, x = np.meshgrid(np.arange(depth), np.arange(height), np.arange(width), indexing="ij")
    grid = np.c_[x.ravel(), y.ravel(), z.ravel()].astype(np.float64)
    query = vtk.vtkPolyData()
    qp = vtk.vtkPoints()
    qp.SetData(numpy_to_vtk(grid, deep=True))
    query.SetPoints(qp)
    select = vtk.vtkSelectEnclosedPoints()
    select.SetInputData(query)
    select.SetSurfaceData(pd)
    select.SetTolerance(tolerance)
    select.Update()
    inside = vtk_to_numpy(select.GetOutput().GetPointData().GetArray("SelectedPoints"))
    return inside.reshape(depth, height, width)


def polydata_of(mesh):
    return mesh_benchmark.surface_of(mesh)


def vtk_stencil(pd, width, height, depth):
    """VTK's scanline fill of a surface on the voxel grid (vtkPolyDataToImageStencil)."""
    return mesh_benchmark.vtk_stencil(pd, (width, height, depth))


def test_label_image_equals_vtk():
    mesh = t.ZMesh.createPunctaMesh(puncta((12.3, 11.2, 9.6, 5.0)), 32)
    img = mesh.toLabelImg(24, 22, 20)
    labels = img.data[0][0]
    assert img.data[0].dtype == np.uint8 and labels.shape == (20, 22, 24)
    assert np.array_equal(labels, vtk_stencil(polydata_of(mesh), 24, 22, 20))
    assert np.array_equal(labels, vtk_enclosed(mesh, 24, 22, 20))
    assert abs(labels.sum() - 4 / 3 * math.pi * 125) < 0.03 * 4 / 3 * math.pi * 125
    # The matrix moves the surface and the points alike: a shift by whole voxels shifts the labels.
    shift = np.eye(4, dtype=np.float32)
    shift[:3, 3] = [2, 0, 1]
    moved = mesh.toLabelImg(24, 22, 20, shift).data[0][0]
    assert np.array_equal(moved, labels)


@pytest.mark.parametrize("seed", range(4))
def test_label_image_is_the_union_of_the_parts(seed):
    """Overlapping puncta: each voxel inside any sphere is inside (VTK's fill of the merged surface
    empties the overlaps); where the spheres lie apart, the labels are VTK's fill of the whole."""
    rng = np.random.default_rng(seed)
    spheres = [tuple(map(float, c)) + (float(r),) for c, r in zip(rng.uniform(6, 34, (8, 3)), rng.uniform(2, 7, 8))]
    mesh = t.ZMesh.createPunctaMesh(puncta(*spheres), 16)
    union = np.zeros((40, 40, 40), np.uint8)
    for s in spheres:
        union |= vtk_stencil(polydata_of(t.ZMesh.createPunctaMesh(puncta(s), 16)), 40, 40, 40)
    assert np.array_equal(mesh.toLabelImg(40, 40, 40).data[0][0], union)
    apart = t.ZMesh.createPunctaMesh(puncta(*[(8.0 * i + 4.3, 7.1, 6.6, 3.2) for i in range(4)]), 16)
    assert np.array_equal(apart.toLabelImg(40, 14, 14).data[0][0], vtk_stencil(polydata_of(apart), 40, 14, 14))


def test_label_image_fills_the_overlap_of_puncta_and_of_branches_in_the_soma(tmp_path):
    two = t.ZMesh.createPunctaMesh(puncta((10.0, 10.0, 10.0, 6.0), (16.0, 10.0, 10.0, 6.0)), 32)
    labels = two.toLabelImg(30, 20, 20).data[0][0]
    assert labels[10, 10, 13] == 1  # the midpoint, inside both
    assert np.array_equal(labels, vtk_stencil(polydata_of(t.ZMesh.createPunctaMesh(puncta((10.0, 10.0, 10.0, 6.0)), 32)),
                                              30, 20, 20) | vtk_stencil(polydata_of(t.ZMesh.createPunctaMesh(
                                                  puncta((16.0, 10.0, 10.0, 6.0)), 32)), 30, 20, 20))
    path = tmp_path / "n.swc"
    path.write_text("1 1 20 20 5 6 -1\n2 3 30 20 5 2 1\n3 3 40 21 5 2 2\n4 3 20 31 5 2 1\n")
    soma, _, branches = t.ZMesh.createSwcMesh(t.ZSwc(str(path)))
    both = t.ZMesh()
    both.vertices = np.concatenate([soma.vertices, branches.vertices])
    both.indices = np.concatenate([soma.indices, branches.indices + len(soma.vertices)])
    labels = both.toLabelImg(50, 40, 11).data[0][0]
    assert labels[5, 20, 24] == 1  # a branch's start inside the soma
    assert np.array_equal(labels, soma.toLabelImg(50, 40, 11).data[0][0] | branches.toLabelImg(50, 40, 11).data[0][0])


def test_label_image_of_a_perspective_matrix_is_the_union_of_the_parts_enclosed_points():
    """A matrix with a perspective row: each part's moved surface tests the moved voxel positions
    with VTK's enclosed-points test; the labels are the union."""
    spheres = ((6.2, 6.1, 5.3, 3.0), (9.1, 6.4, 5.7, 3.0))
    tfmat = np.eye(4, dtype=np.float32)
    tfmat[3, 0] = 0.01
    labels = t.ZMesh.createPunctaMesh(puncta(*spheres), 12).toLabelImg(16, 13, 12, tfmat).data[0][0]

    def moved(p):
        h = np.c_[p, np.ones(len(p))] @ tfmat.astype(np.float64).T
        return h[:, :3] / h[:, 3:]

    z, y, x = np.meshgrid(np.arange(12), np.arange(13), np.arange(16), indexing="ij")
    query = vtk.vtkPolyData()
    qp = vtk.vtkPoints()
    qp.SetData(numpy_to_vtk(moved(np.c_[x.ravel(), y.ravel(), z.ravel()].astype(np.float32)), deep=True))
    query.SetPoints(qp)
    expected = np.zeros(labels.size, np.uint8)
    for s in spheres:
        part = t.ZMesh.createPunctaMesh(puncta(s), 12)
        surface = polydata_of(part)
        surface.GetPoints().SetData(numpy_to_vtk(moved(part.vertices).astype(np.float32), deep=True))
        select = vtk.vtkSelectEnclosedPoints()
        select.SetInputData(query)
        select.SetSurfaceData(surface)
        select.SetTolerance(1e-6)
        select.Update()
        expected |= vtk_to_numpy(select.GetOutput().GetPointData().GetArray("SelectedPoints")).astype(np.uint8)
    assert labels.sum() > 100 and np.array_equal(labels.ravel(), expected)


def test_label_image_sizes():
    mesh = mesh_of([[0, 0, 0], [10.2, 0, 0], [0, 5.0, 0], [0, 0, 3.7], [float("nan")] * 3], [0, 1, 2, 0, 2, 3])
    img = mesh.toLabelImg()
    assert img.data[0].shape == (1, 4, 5, 11)
    assert t.ZMesh().toLabelImg().data == [] or len(t.ZMesh().toLabelImg().data) == 0
    flat = mesh_of([[0, 0, 0], [1, 0, -2], [0, 1, 0]], [0, 1, 2])
    assert len(flat.toLabelImg().data) == 0
    with pytest.raises(t.ZException, match="Can not allocate memory for a label image"):
        mesh_of([[0, 0, 0], [1e9, 0, 0], [0, 1e9, 0], [0, 0, 1e9]], [0, 1, 2]).toLabelImg()
    bad = mesh_of(np.zeros((3, 3)), [0, 1, 5])
    with pytest.raises(t.ZException, match="Mesh index 5 is out of range for 3 vertices"):
        bad.toLabelImg(2, 2, 2)


def test_benchmark_smoke_run():
    out = run_quick("mesh_benchmark.py")
    assert "toLabelImg 32^3" in out and "createPunctaMesh 200" in out and "ratios" in out

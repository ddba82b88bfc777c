"""Mesh files: .vtp against VTK's reader, STL and OBJ exports against meshio, the precomputed and
.msh codecs against NumPy-written fixtures, Assimp imports, the suffix rules, and bad files and
failed saves that lose nothing."""
import os

import numpy as np
import pytest

import _tessera as t

vtk = pytest.importorskip("vtk")
meshio = pytest.importorskip("meshio")
from vtk.util.numpy_support import vtk_to_numpy  # noqa: E402


def sphere(resolution=8):
    return t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(1.0, 2.0, 3.0, 2.0)]), resolution)


def load_error(path):
    return "^Can not load mesh " + str(path).replace("\\", "\\\\").replace(".", r"\.") + ": "


def save_error(path):
    return "^Can not save mesh " + str(path).replace(".", r"\.") + ": "


def msh_bytes(normals, vertices, polygons):
    out = np.uint32(len(vertices)).tobytes()
    out += np.c_[np.asarray(normals, np.float32), np.asarray(vertices, np.float32)].tobytes()
    out += np.uint32(len(polygons)).tobytes()
    for p in polygons:
        out += np.uint16(len(p)).tobytes() + np.asarray(p, np.uint32).tobytes()
    return out


def test_vtp_read_back_by_vtk(tmp_path):
    mesh = sphere()
    path = tmp_path / "MESH.VTP"
    mesh.save(str(path))  # the suffix test ignores case
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    out = reader.GetOutput()
    assert np.array_equal(vtk_to_numpy(out.GetPoints().GetData()), mesh.vertices)
    assert np.array_equal(vtk_to_numpy(out.GetPolys().GetConnectivityArray()), mesh.indices)
    assert np.array_equal(vtk_to_numpy(out.GetPointData().GetNormals()), mesh.normals)
    assert b'compressor="vtkZLibDataCompressor"' in path.read_bytes()
    back = t.ZMesh(str(path))
    assert np.array_equal(back.vertices, mesh.vertices) and np.array_equal(back.indices, mesh.indices)
    assert np.array_equal(back.normals, mesh.normals)


@pytest.mark.parametrize("name", ["a.stl", "a.obj"])
def test_exports_read_by_meshio(tmp_path, name):
    mesh = sphere()
    path = tmp_path / name
    mesh.save(str(path))
    if name == "a.stl":
        assert path.read_bytes()[80:84] == np.uint32(len(mesh.indices) // 3).tobytes()  # binary STL
    if name == "a.obj":
        assert not (tmp_path / "a.mtl").exists()
    read = meshio.read(str(path))
    triangles = read.cells_dict["triangle"]
    assert len(triangles) == len(mesh.indices) // 3
    corners = np.sort(read.points[triangles].reshape(-1, 9), axis=0)
    expected = np.sort(mesh.vertices[mesh.indices.reshape(-1, 3)].reshape(-1, 9), axis=0)
    assert np.allclose(corners, expected, atol=1e-5)
    # And back through the importer: the same set of vertices.
    back = t.ZMesh(str(path))
    assert np.allclose(np.unique(back.vertices.round(4), axis=0), np.unique(mesh.vertices.round(4), axis=0))


def test_exports_with_side_files(tmp_path):
    mesh = sphere()
    mesh.save(str(tmp_path / "b.obj"), "obj")  # with its material library
    assert "mtllib b.mtl" in (tmp_path / "b.obj").read_text()
    mesh.save(str(tmp_path / "c.gltf"))
    assert sorted(os.listdir(tmp_path)) == ["b.mtl", "b.obj", "c.bin", "c.gltf"]
    assert len(t.ZMesh(str(tmp_path / "c.gltf")).vertices) == len(mesh.vertices)


def test_precomputed_round_trip_and_tail_bytes(tmp_path):
    rng = np.random.default_rng(1)
    vertices = rng.normal(size=(5, 3)).astype(np.float32)
    triangles = np.array([[0, 1, 2], [2, 3, 4]], np.uint32)
    data = np.uint32(5).tobytes() + vertices.tobytes() + triangles.tobytes()
    src = tmp_path / "x.Precomputed_Mesh"
    src.write_bytes(data)
    mesh = t.ZMesh(str(src))
    assert np.array_equal(mesh.vertices, vertices) and mesh.indices.tolist() == triangles.ravel().tolist()
    out = tmp_path / "y.precomputed_mesh"
    mesh.save(str(out))
    assert out.read_bytes() == data
    src.write_bytes(data + b"\x07")  # 4 + 12 n + 25 bytes: two triangles, the last byte ignored
    assert repr(t.ZMesh(str(src))) == "<_tessera.ZMesh 2 triangles>"
    for size in (0, 2, 4 + 12 * 5, 4 + 12 * 5 + 11, 30):  # nothing, a short count, no whole triangle
        src.write_bytes(data[:size])
        assert t.ZMesh(str(src)).vertices is None, size
    huge = tmp_path / "h.precomputed_mesh"
    huge.write_bytes(np.uint32(0xFFFFFFFF).tobytes() + bytes(40))
    assert t.ZMesh(str(huge)).vertices is None
    with pytest.raises(t.ZException, match=load_error(tmp_path / "none.precomputed_mesh")):
        t.ZMesh(str(tmp_path / "none.precomputed_mesh"))
    src.write_bytes(np.uint32(3).tobytes() + bytes(36) + np.array([0, 1, 3], np.uint32).tobytes())
    with pytest.raises(t.ZException, match=load_error(src) + "Mesh index 3 is out of range for 3 vertices"):
        t.ZMesh(str(src))
    # A strip is written as its triangles; a TRIANGLES mesh with 7 indices writes all 7.
    strip = t.ZMesh(t.ZMeshType.TRIANGLE_STRIP)
    strip.vertices = np.zeros((4, 3), np.float32)
    strip.save(str(out))
    assert np.frombuffer(out.read_bytes()[52:], np.uint32).tolist() == [0, 1, 2, 2, 1, 3]
    seven = t.ZMesh()
    seven.vertices = np.zeros((3, 3), np.float32)
    seven.indices = np.array([0, 1, 2, 2, 1, 0, 1], np.uint32)
    seven.save(str(out))
    assert np.frombuffer(out.read_bytes()[40:], np.uint32).tolist() == [0, 1, 2, 2, 1, 0, 1]


def test_msh_fixtures(tmp_path):
    n = 14
    normals = np.tile([0, 0, 1], (n, 1))
    vertices = np.arange(3 * n).reshape(n, 3)
    path = tmp_path / "a.MSH"
    path.write_bytes(msh_bytes(normals, vertices, [[10, 11, 12, 13], [], [1, 2], [0, 1, 2]]))
    mesh = t.ZMesh(str(path))
    assert mesh.indices.reshape(-1, 3).tolist() == [[10, 11, 12], [12, 11, 13], [0, 1, 2]]
    assert np.array_equal(mesh.normals, normals) and np.array_equal(mesh.vertices, vertices)

    good = msh_bytes(normals, vertices, [[10, 11, 12, 13]])
    cases = [
        (good[:2], "The file ends inside the vertex count"),
        (good[:100], "The file ends inside the vertices"),
        (np.uint32(0xFFFFFFF0).tobytes() + bytes(64), "The file ends inside the vertices"),
        (good[:4 + 24 * n + 2], "The file ends inside the polygon count"),
        (good[:4 + 24 * n] + np.uint32(1 << 31).tobytes(), "The file ends inside the polygons"),
        (good[:-3], "The file ends inside a polygon's indices"),
        (msh_bytes(normals, vertices, [[0, 1, 14]]), "Mesh index 14 is out of range for 14 vertices"),
    ]
    for data, text in cases:
        path.write_bytes(data)
        with pytest.raises(t.ZException, match=load_error(path) + text):
            t.ZMesh(str(path))
    with pytest.raises(t.ZException, match=load_error(tmp_path / "no.msh") + "Could not open file"):
        t.ZMesh(str(tmp_path / "no.msh"))


def test_two_object_obj_offsets_indices(tmp_path):
    path = tmp_path / "two.obj"
    path.write_text("o first\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
                    "o second\nv 5 5 5\nv 6 5 5\nv 5 6 5\nv 5 5 6\nf 4 5 6\nf 4 6 7\n")
    mesh = t.ZMesh(str(path))
    assert len(mesh.vertices) == 7 and len(mesh.normals) == 7
    tri = mesh.vertices[mesh.indices.reshape(-1, 3)]
    assert sorted(map(tuple, tri.reshape(-1, 3).round(3).tolist())) == sorted(
        [(0, 0, 0), (1, 0, 0), (0, 1, 0), (5, 5, 5), (6, 5, 5), (5, 6, 5), (5, 5, 5), (5, 6, 5), (5, 5, 6)])
    assert mesh.indices.max() >= 3  # the second object's indices start after the first's vertices


def test_load_failures_empty_the_mesh(tmp_path):
    mesh = sphere()
    mesh.type = t.ZMeshType.TRIANGLE_FAN
    bad = tmp_path / "bad.vtp"
    bad.write_text("<VTKFile garbage")
    with pytest.raises(t.ZException, match=load_error(bad)):
        mesh.load(str(bad))
    assert mesh.vertices is None and mesh.normals is None and mesh.type == t.ZMeshType.TRIANGLES
    with pytest.raises(t.ZException, match=load_error(tmp_path / "x.vtp")):
        t.ZMesh(str(tmp_path / "x.vtp"))
    junk = tmp_path / "junk.xyzzy"
    junk.write_text("nothing")
    with pytest.raises(t.ZException, match=load_error(junk)):
        t.ZMesh(str(junk))


def test_failed_saves_keep_the_old_file(tmp_path):
    target = tmp_path / "keep.stl"
    target.write_bytes(b"old")
    mesh = sphere()
    mesh.normals = mesh.normals[:3]
    with pytest.raises(t.ZException, match=save_error(target) + "Check failed: normals.size.. >= vertices.size.. "):
        mesh.save(str(target))
    mesh = sphere()
    with pytest.raises(t.ZException, match=save_error(target) + r"Check failed: contains\(m_writeFormats, format\) no mesh writer for the format 'no-such-format'"):
        mesh.save(str(target), "no-such-format")
    with pytest.raises(t.ZException, match=save_error(tmp_path / "a.unknownext")):
        mesh.save(str(tmp_path / "a.unknownext"))
    bad = sphere()
    bad.indices = np.array([0, 1, 10 ** 6], np.uint32)
    for name in ("keep.stl", "keep.vtp", "keep.precomputed_mesh"):
        (tmp_path / name).write_bytes(b"old")
        with pytest.raises(t.ZException, match="Mesh index 1000000 is out of range for"):
            bad.save(str(tmp_path / name))
        assert (tmp_path / name).read_bytes() == b"old"
    mismatched = sphere()
    mismatched.normals = mismatched.normals[:2]
    (tmp_path / "keep.vtp").write_bytes(b"old")
    with pytest.raises(t.ZException, match=r"Check failed: normals.size\(\) == vertices.size\(\) 2 "):
        mismatched.save(str(tmp_path / "keep.vtp"))
    with pytest.raises(t.ZException, match=save_error(tmp_path / "none" / "a.vtp")):
        sphere().save(str(tmp_path / "none" / "a.vtp"))
    assert target.read_bytes() == b"old" and (tmp_path / "keep.vtp").read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["keep.precomputed_mesh", "keep.stl", "keep.vtp"]


def test_precomputed_warnings(tmp_path, capfd):
    empty = tmp_path / "e.precomputed_mesh"
    empty.write_bytes(b"")
    assert t.ZMesh(str(empty)).vertices is None
    positions = tmp_path / "p.precomputed_mesh"
    positions.write_bytes(np.uint32(1).tobytes() + bytes(12))
    assert t.ZMesh(str(positions)).vertices is None
    err = capfd.readouterr().err
    assert "empty precomputed file " + str(empty) in err
    assert "no triangle in precomputed file " + str(positions) in err

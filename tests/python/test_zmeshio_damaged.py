"""Mesh files from strangers: damaged copies of files ZMesh.save writes (cut at every twentieth of
their length, and with seeded byte changes) and crafted headers are read in child interpreters under
RLIMIT_AS (1 GiB beyond what the child has mapped; not under AddressSanitizer, whose shadow memory
is terabytes) and RLIMIT_CPU, with a generous wall-clock watchdog for hangs only. Each read ends in a
mesh or a ZException: never a signal, a hang or an allocation the file cannot back."""
import json
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import _tessera as t
import hostilesupport as hs


def read_guarded(paths):
    """{path: (kind, text)} for the reads of `paths` as meshes, all in one limited child: kind
    "result" (text: the mesh's repr) or "refused" (a ZException, text: its message). Should that
    child end otherwise, each file is read in a child of its own, so that the outcome names the file
    that crashed ("signal"), hung ("hang") or raised another exception ("error")."""
    paths = [str(p) for p in paths]
    out = hs.run_guarded("[attempt(lambda p=p: repr(t.ZMesh(p))) for p in args]", *paths, timeout=600)
    if out.kind != "result":
        return {p: tuple(hs.read_guarded(p, "mesh")) for p in paths}
    refused = "refused: "
    return {p: ("refused", r[len(refused):]) if r.startswith(refused) else ("result", r)
            for p, r in zip(paths, eval(out.text))}


def expect_refused(path, pattern):
    hs.expect_refused(path, pattern, "mesh")


def sample_mesh():
    spheres = [(4.0, 5.0, 6.0, 3.0), (12.0, 5.0, 6.0, 2.5)]
    return t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(*s) for s in spheres]), 8)


def off_text(mesh):
    v, f = mesh.vertices, mesh.indices.reshape(-1, 3)
    lines = ["OFF", f"{len(v)} {len(f)} 0"] + [f"{a} {b} {c}" for a, b, c in v] + [f"3 {a} {b} {c}" for a, b, c in f]
    return ("\n".join(lines) + "\n").encode()


# name: (file name, save format or None for a file written here)
FORMATS = {
    "ply": ("m.ply", "ply"),
    "plyb": ("m.ply", "plyb"),
    "stl": ("m.stl", "stl"),
    "stlb": ("m.stl", "stlb"),
    "obj": ("m.obj", "objnomtl"),
    "off": ("m.off", None),
    "glb": ("m.glb", "glb2"),
    "gltf": ("m.gltf", "gltf2"),
    "vtp": ("m.vtp", "vtp"),
}


def damaged_copies(data, rng):
    """Cuts at every twentieth of the length, then 20 copies with 4 seeded bytes changed each."""
    out = [data[:len(data) * k // 20] for k in range(20)]
    for _ in range(20):
        b = bytearray(data)
        for pos in rng.integers(0, len(b), 4):
            b[pos] = int(rng.integers(0, 256))
        out.append(bytes(b))
    return out


@pytest.mark.parametrize("kind", sorted(FORMATS))
def test_damaged_files_end_in_a_mesh_or_a_zexception(tmp_path, kind):
    name, fmt = FORMATS[kind]
    good = tmp_path / "good" / name
    good.parent.mkdir()
    if fmt is None:
        good.write_bytes(off_text(sample_mesh()))
    else:
        sample_mesh().save(str(good), fmt)
    assert len(t.ZMesh(str(good)).vertices) > 0
    rng = np.random.default_rng(sum(map(ord, kind)))
    paths = []
    for i, data in enumerate(damaged_copies(good.read_bytes(), rng)):
        folder = tmp_path / f"d{i:02d}"
        folder.mkdir()
        for side in good.parent.iterdir():  # a glTF file's buffer, undamaged
            if side.name != name:
                shutil.copy(side, folder / side.name)
        (folder / name).write_bytes(data)
        paths.append(folder / name)
    outcomes = read_guarded(paths)
    bad = {os.path.relpath(p, tmp_path): o for p, o in outcomes.items() if o[0] not in ("result", "refused")}
    assert not bad
    assert sum(o[0] == "refused" for o in outcomes.values()) >= 10


VERTEX_HEADER = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
FACE_HEADER = "element face 1\nproperty list uchar int vertex_indices\n"


def ascii_ply(face, vertices="0 0 0\n1 0 0\n0 1 0\n"):
    return ("ply\nformat ascii 1.0\n" + VERTEX_HEADER + FACE_HEADER + "end_header\n" + vertices + face).encode()


def line_loop_glb(indices, mode=2):
    """A GLB of four vertices and one indexed primitive (a line loop)."""
    data = bytes(48) + struct.pack(f"<{len(indices)}I", *indices)
    doc = {"asset": {"version": "2.0"}, "buffers": [{"byteLength": len(data)}],
           "bufferViews": [{"buffer": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": 48, "byteLength": len(data) - 48}],
           "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"},
                         {"bufferView": 1, "componentType": 5125, "count": len(indices), "type": "SCALAR"}],
           "meshes": [{"primitives": [{"mode": mode, "indices": 1, "attributes": {"POSITION": 0}}]}],
           "nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}], "scene": 0}
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    body = struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(data), b"BIN\0") + data
    return b"glTF" + struct.pack("<II", 2, 12 + len(body)) + body


CRAFTED = [
    ("noend.ply", b"ply\nformat ascii 1.0\nelement vertex 3\n", "PLY header has no end_header line"),
    ("negative.ply", ascii_ply("3 0 1 -5\n"), "vertex index -5 is out of range for 3 vertices"),
    ("past.ply", ascii_ply("3 0 1 77\n"), "vertex index 77 is out of range for 3 vertices"),
    ("cut.ply", ascii_ply("", "0 0 0\n1 0 0\n"), "PLY file ends before vertex record 2 of 3"),
    ("empty-face.ply", ascii_ply("0\n"), "PLY face record 0: a face of 0 corners"),
    ("many.ply", b"ply\nformat ascii 1.0\nelement vertex 200000000\nproperty float x\nproperty float y\n"
     b"property float z\nend_header\n0 0 0\n", "announces 200000000 records"),
    ("huge.ply", (b"ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\nproperty float x\n"
                  b"property float y\nproperty float z\nelement face 2000000000\n"
                  b"property list uchar int vertex_indices\nend_header\n").ljust(400, b"\0"),
     "announces 2000000000 records of at least 12 bytes"),
    ("many.off", b"OFF\n200000000 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n".ljust(90, b"\n"), "announces 200000000 vertices"),
    ("past.off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 99\n", "face 0 names vertex 99 of 3"),
    ("cut.off", b"OFF\n4 2 0\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n3 0 1 2\n", "OFF file ends before face 1 of 2"),
    ("wide.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf " + b"1 2 3 " * 34000 + b"\n", "a face of more than 1024 corners"),
    ("nul.obj", b"mtllib qgltfed irrmeshOpe/tmp/vormp.s\xdc\x83\xddet p://\x00\x00\x00\x00ad by Orf.net)6//20 "
     b"44//4r\x9dn_fuzxed by Opsmdlib qttp:/caligary/w3//3 tq://w9//3 \n", "OBJ file holds a NUL byte at offset 47"),
    ("wrapped.stl", bytes(80) + struct.pack("<I", 85899346) + bytes(4), "Binary STL file announces 85899346"),
    ("ply-content.xyz", ascii_ply("3 0 1 2\n"), "No mesh reader for the extension 'xyz'"),
    ("loop.glb", line_loop_glb([99] * 6), "glTF line loop with indices"),
    ("strip.glb", line_loop_glb([0, 1], 5), "glTF triangle strip of 2 corners"),
    ("fan.glb", line_loop_glb([0], 6), "glTF triangle fan of 1 corners"),
    ("dump.assbin", b"ASSIMP.binary-dump." + bytes(600), r"Assimp dumps \(\.assbin\) are not read"),
    ("components.vtp", b'<?xml version="1.0"?>\n<VTKFile type="PolyData" version="0.1" byte_order="LittleEndian">'
     b'<PolyData><Piece NumberOfPoints="3" NumberOfPolys="0"><Points><DataArray type="Float32" '
     b'NumberOfComponents="18446744073709551615" format="ascii">0 0 0</DataArray></Points></Piece></PolyData>'
     b'</VTKFile>', "NumberOfComponents=\"18446744073709551615\" is not a count of 0 to 1024"),
]


@pytest.mark.parametrize("name,data,pattern", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_headers_are_refused(tmp_path, name, data, pattern):
    path = tmp_path / name
    path.write_bytes(data)
    expect_refused(path, pattern)


def test_vtp_compression_header_is_checked_against_the_file(tmp_path):
    good = tmp_path / "good.vtp"
    sample_mesh().save(str(good))
    text = good.read_bytes()
    # The first array's header (base64 of blocks, block size, last size, compressed sizes): a block
    # size of 2^31 in a file of a few kilobytes.
    start = text.index(b'format="binary"')
    start = text.index(b">", start) + 1
    start += len(text[start:]) - len(text[start:].lstrip())
    header = np.frombuffer(__import__("base64").b64decode(text[start:start + 24]), np.uint32).copy()
    bad = tmp_path / "bad.vtp"
    for blocks, last, pattern in (((1 << 31), (1 << 31), "VTK compressed block 0 of 2147483648 bytes"),
                                  (2, header[2], f"a last block of {header[2]} bytes in blocks of 2")):
        changed = header.copy()
        changed[1], changed[2] = blocks, last
        bad.write_bytes(text[:start] + __import__("base64").b64encode(changed.tobytes()) + text[start + 24:])
        expect_refused(bad, pattern)


def test_vtp_indices_are_checked_with_normals(tmp_path):
    vtk = pytest.importorskip("vtk")
    mesh = sample_mesh()
    mesh.save(str(tmp_path / "n.vtp"))
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(tmp_path / "n.vtp"))
    reader.Update()
    pd = reader.GetOutput()
    assert pd.GetPointData().GetNormals() is not None
    cells = vtk.vtkCellArray()
    cells.InsertNextCell(3, [0, 1, pd.GetNumberOfPoints() + 5])
    pd.SetPolys(cells)
    writer = vtk.vtkXMLPolyDataWriter()
    writer.SetInputData(pd)
    writer.SetFileName(str(tmp_path / "bad.vtp"))
    writer.Write()
    n = pd.GetNumberOfPoints()
    with pytest.raises(t.ZException, match=f"Mesh index {n + 5} is out of range for {n} vertices"):
        t.ZMesh(str(tmp_path / "bad.vtp"))


def test_side_files_must_be_regular_files(tmp_path):
    fifo = tmp_path / "m.mtl"
    os.mkfifo(fifo)
    obj = tmp_path / "m.obj"
    obj.write_bytes(b"mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    expect_refused(obj, "m.mtl is not a regular file")
    gltf = tmp_path / "g.gltf"
    sample_mesh().save(str(gltf))
    os.remove(tmp_path / "g.bin")
    os.mkfifo(tmp_path / "g.bin")
    expect_refused(gltf, "glTF buffer file 'g.bin' is not a regular file")


def test_obj_material_libraries_are_served_empty(tmp_path):
    """The mesh keeps no material: an OBJ's material library reaches the importer empty, since its
    parser writes through a null material on a texture line before the first material (a library
    naming the OBJ file itself included)."""
    (tmp_path / "m.mtl").write_bytes(b"map_Kd x.png\n")
    obj = tmp_path / "m.obj"
    obj.write_bytes(b"mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    itself = tmp_path / "self.obj"
    itself.write_bytes(b"mtllib self.obj\nmap_Ps\n")
    outcomes = read_guarded([obj, itself])
    assert outcomes[str(obj)] == ("result", "<_tessera.ZMesh 1 triangles>")
    assert outcomes[str(itself)][0] == "refused"


def test_every_writer_writes_its_target_or_nothing(tmp_path):
    """Every writer format saves into the target's folder only (none into the working folder), and a
    failure names its reason."""
    io_formats = [f for f in ["collada", "x", "stp", "obj", "objnomtl", "stl", "stlb", "ply", "plyb", "3ds", "gltf2",
                              "glb2", "gltf", "glb", "assbin", "assxml", "x3d", "fbx", "fbxa", "3mf", "pbrt", "assjson",
                              "vtp", "precomputed"]]
    work = tmp_path / "work"
    out = tmp_path / "out"
    work.mkdir()
    out.mkdir()
    script = ("import os, sys\nimport _tessera as t\nos.chdir(sys.argv[1])\n"
              "m = t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(1.0, 2.0, 3.0, 2.0)]), 8)\n"
              "for f in sys.argv[3:]:\n    m.save(os.path.join(sys.argv[2], 'important.' + f), f)\n    print(f)\n")
    done = subprocess.run([sys.executable, "-c", script, str(work), str(out)] + io_formats, capture_output=True,
                          text=True, env=dict(os.environ, GLOG_minloglevel="3"))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == io_formats
    assert os.listdir(work) == []
    names = os.listdir(out)
    assert not [n for n in names if n.startswith("~$")]
    assert {"important." + f for f in io_formats} <= set(names)
    assert (out / "important.3mf").read_bytes()[:2] == b"PK"
    with pytest.raises(t.ZException, match="^Can not save mesh .*: .+"):
        sample_mesh().save(str(tmp_path / "none" / "important.3mf"))
    assert os.listdir(work) == []


def test_a_full_disk_fails_the_vtp_save_and_leaves_nothing(tmp_path):
    """Writes past RLIMIT_FSIZE fail as on a full disk (SIGXFSZ ignored)."""
    target = tmp_path / "big.vtp"
    target.write_bytes(b"old")
    out = hs.save_past_file_size_limit(
        "m = t.ZMesh.createPunctaMesh(t.ZPuncta([t.ZPunctum(float(i), 0.0, 0.0, 0.4) for i in range(400)]), 32)",
        "m.save(target)", target, 100000)
    assert out.startswith("refused Can not save mesh "), out
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["big.vtp"]

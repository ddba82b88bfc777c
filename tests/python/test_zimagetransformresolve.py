"""Transform resolution of img/transform against SciPy's minimum spanning tree: on random connected
graphs with distinct costs the resolver's tree is SciPy's, and every image's transform is the
product of the pair matrices along the tree path from the reference image."""
import re

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import breadth_first_order, minimum_spanning_tree

import _vorn_testing

tr = _vorn_testing.transform

LINE = re.compile(r"^(\d+) connects to (\d+) with cost (\S+), transform: ")


def matrix_transform(m):
    """A Matrix2D transform of the 3x3 matrix m (last row 0, 0, 1)."""
    t = tr.Transform("Matrix2D")
    t.setParameters([m[0, 0], m[0, 1], m[0, 2], m[1, 0], m[1, 1], m[1, 2]])
    return t


def affine_of(t):
    """The 3x3 matrix a 2-D transform applies, read from the images of three points."""
    o = np.array(t.transformCoordinates([0.0, 0.0])[:2])
    ex = np.array(t.transformCoordinates([1.0, 0.0])[:2]) - o
    ey = np.array(t.transformCoordinates([0.0, 1.0])[:2]) - o
    return np.array([[ex[0], ey[0], o[0]], [ex[1], ey[1], o[1]], [0.0, 0.0, 1.0]])


def random_matrix(rng):
    angle = rng.uniform(-0.3, 0.3)
    c, s = np.cos(angle), np.sin(angle)
    m = np.eye(3)
    m[:2, :2] = np.array([[c, -s], [s, c]]) * rng.uniform(0.9, 1.1)
    m[:2, 2] = rng.uniform(-5, 5, 2)
    return m


def random_graph(rng, n, extra):
    """A connected graph on n images: a random spanning path of shuffled images plus `extra` more
    pairs; distinct costs, some negative. Returns [(i, j, cost)] with i and j in random order."""
    order = rng.permutation(n)
    edges = {tuple(sorted((int(order[k]), int(order[k + 1])))) for k in range(n - 1)}
    while len(edges) < n - 1 + extra:
        i, j = rng.choice(n, 2, replace=False)
        edges.add(tuple(sorted((int(i), int(j)))))
    costs = rng.permutation(len(edges)) * 0.75 - 3.0 + rng.uniform(0, 0.5)
    pairs = []
    for (i, j), cost in zip(sorted(edges), costs):
        pairs.append((i, j, float(cost)) if rng.random() < 0.5 else (j, i, float(cost)))
    return pairs


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("num_known", [1, 3])
@pytest.mark.parametrize("pair_acts_last", [False, True])
def test_tree_and_transforms_follow_scipy(seed, num_known, pair_acts_last):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(6, 30))
    pairs = random_graph(rng, n, int(rng.integers(0, 2 * n)))
    known_ids = sorted(int(k) for k in rng.choice(n, num_known, replace=False))
    known = {k: random_matrix(rng) for k in known_ids}
    pair_matrices = {(i, j): random_matrix(rng) for i, j, _ in pairs}
    transforms = {(i, j): matrix_transform(m) for (i, j), m in pair_matrices.items()}

    result, lines = tr.resolveTransforms({k: matrix_transform(m) for k, m in known.items()},
                                         [(i, j, transforms[(i, j)], c) for i, j, c in pairs],
                                         pairActsLast=pair_acts_last)

    # The oracle's graph: the pairs and the chain of known images, weighted (minimum cost - 1000);
    # all weights shifted positive (SciPy takes 0 as no edge), which keeps the tree.
    cost_of = {tuple(sorted((i, j))): c for i, j, c in pairs}
    chain = [(known_ids[k], known_ids[k + 1]) for k in range(len(known_ids) - 1)]
    chain_weight = min(cost_of.values()) - 1000.0
    weights = np.zeros((n, n))
    for (i, j), c in cost_of.items():
        weights[i, j] = c - chain_weight + 1.0
    for i, j in chain:
        weights[min(i, j), max(i, j)] = 1.0
    tree = minimum_spanning_tree(csr_matrix(weights)).tocoo()
    tree_pairs = {tuple(sorted((int(i), int(j)))) for i, j in zip(tree.row, tree.col)}

    assert lines[0] == "transform resolve summary:"
    logged = [LINE.match(line).groups() for line in lines[1:]]
    # One line per image outside the known group, each over a tree edge with that pair's cost.
    assert sorted(int(c) for c, _, _ in logged) == sorted(set(range(n)) - set(known_ids))
    assert {tuple(sorted((int(c), int(p)))) for c, p, _ in logged} == tree_pairs - {tuple(sorted(e)) for e in chain}
    for c, p, cost in logged:
        assert float(cost) == cost_of[tuple(sorted((int(c), int(p))))]

    # Expected transforms: walk the tree from the reference image; an image's matrix is its
    # parent's times the pair's (or the inverse of the reverse pair's), or with pairActsLast the
    # pair's times the parent's; known images keep theirs.
    symmetric = csr_matrix(tree.toarray() + tree.toarray().T)
    order, predecessors = breadth_first_order(symmetric, known_ids[0], directed=False)
    expected = dict(known)
    for v in order[1:]:
        v, p = int(v), int(predecessors[v])
        if v in known:
            continue
        step = pair_matrices[(p, v)] if (p, v) in pair_matrices else np.linalg.inv(pair_matrices[(v, p)])
        expected[v] = step @ expected[p] if pair_acts_last else expected[p] @ step
    assert sorted(result) == list(range(n))
    for v, t in result.items():
        assert t.numMembers == 1
        np.testing.assert_allclose(affine_of(t), expected[v], rtol=0, atol=1e-9, err_msg=f"image {v}")


def rigid(angle, tx, ty, centre):
    t = tr.Transform("Rigid2D")
    t.rotationCenter = centre
    t.setParameters([tx, ty, angle])
    return t


def rigid_matrix(angle, tx, ty, centre):
    """R(angle) (p - c) + c + (tx, ty) as a 3x3 matrix."""
    c, s = np.cos(angle), np.sin(angle)
    r = np.array([[c, -s], [s, c]])
    m = np.eye(3)
    m[:2, :2] = r
    m[:2, 2] = np.asarray(centre) - r @ np.asarray(centre) + [tx, ty]
    return m


@pytest.mark.parametrize("pair_acts_last", [False, True])
def test_rigid_chain_is_the_matrix_product_in_sampling_order(pair_acts_last):
    # Pairs (0, 1), (1, 2) and (3, 2) (the last against its direction) from image 0: with the
    # option each pair acts after the transform it extends, T12 T01, T32^-1 T12 T01; without it
    # the other way round. The two differ once rotations chain.
    centre = (32.0, 24.0)
    params = {(0, 1): (0.06, 3.0, -2.0), (1, 2): (-0.08, -5.0, 4.0), (3, 2): (0.05, 7.0, 1.5)}
    transforms = {k: rigid(*v, centre) for k, v in params.items()}
    m = {k: rigid_matrix(*v, centre) for k, v in params.items()}
    result, _ = tr.resolveTransforms({0: tr.Transform("Affine2D")},
                                     [(i, j, transforms[(i, j)], 1.0) for i, j in params],
                                     pairActsLast=pair_acts_last)
    first = (lambda a, b: b @ a) if pair_acts_last else (lambda a, b: a @ b)
    expected = {0: np.eye(3)}
    expected[1] = first(expected[0], m[(0, 1)])
    expected[2] = first(expected[1], m[(1, 2)])
    expected[3] = first(expected[2], np.linalg.inv(m[(3, 2)]))
    for v in range(4):
        np.testing.assert_allclose(affine_of(result[v]), expected[v], rtol=0, atol=1e-9, err_msg=f"image {v}")
    assert not np.allclose(m[(1, 2)] @ m[(0, 1)], m[(0, 1)] @ m[(1, 2)], atol=1e-3)


def test_errors_arrive_as_runtime_errors():
    t = tr.Transform("Translation2D")
    with pytest.raises(RuntimeError, match="^Transform resolve error: images are not fully connected$"):
        tr.resolveTransforms({0: t}, [(0, 1, t, 1.0), (2, 3, t, 1.0)])
    with pytest.raises(RuntimeError, match=r"^Transform resolve error: pair \(0, 1\) has the cost nan"):
        tr.resolveTransforms({0: t}, [(0, 1, t, float("nan"))])
    with pytest.raises(RuntimeError, match=r"Check failed: !m_idxTransforms.empty\(\) "):
        tr.resolveTransforms({}, [(0, 1, t, 1.0)])

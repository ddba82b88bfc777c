"""Clustering (C++ only, through the test-only module) against NumPy and scikit-learn."""
import warnings

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_limits

import _vorn_testing

cluster = _vorn_testing.cluster


@pytest.fixture(autouse=True)
def one_sklearn_thread():
    """scikit-learn's OpenMP threads spin on a busy machine; the oracles need none of them."""
    with threadpool_limits(limits=1):
        yield


def assert_close(got, expected, tolerance):
    np.testing.assert_allclose(got, expected, rtol=tolerance, atol=tolerance)


# --- matrix helpers ----------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(2, 1), (3, 3), (7, 2), (50, 4), (200, 6)], ids=str)
def test_covariances_equal_numpy(shape):
    # (np.cov takes a single row for one variable, so single points are left to the C++ tests.)
    rng = np.random.default_rng(shape[0])
    x = rng.normal(size=shape) * [1.0, 10.0, 0.1, 3.0, 1.0, 2.0][: shape[1]] + 5.0
    for bias in (True, False):
        assert_close(cluster.covariance(x, bias), np.atleast_2d(np.cov(x, rowvar=False, bias=bias)), 1e-12)
    # Weighted: NumPy's biased form divides by the weight sum; the unbiased one here by W - 1.
    w = rng.uniform(0.5, 3.0, size=len(x))
    biased = np.atleast_2d(np.cov(x, rowvar=False, aweights=w, bias=True))
    assert_close(cluster.weighted_covariance(x, w, True), biased, 1e-12)
    total = w.sum()
    assert_close(cluster.weighted_covariance(x, w, False), biased * total / (total - 1.0), 1e-12)
    # Weights summing to 1 (dyadic, so every summation order gives exactly 1) use the factor 1.
    counts = rng.integers(1, 4, size=len(x)).astype(float)
    counts[-1] += 1024 - counts.sum()
    p = counts / 1024
    assert_close(cluster.weighted_covariance(x, p, False),
                 np.atleast_2d(np.cov(x, rowvar=False, aweights=p, bias=True)), 1e-12)


@pytest.mark.parametrize("shape", [(1, 3), (2, 1), (7, 3), (200, 5)], ids=str)
def test_weighted_mean_equals_numpy_average(shape):
    rng = np.random.default_rng(shape[0] + 100)
    x = rng.normal(size=shape) * 10.0 + 3.0
    w = rng.uniform(0.0, 5.0, size=shape[0])
    assert_close(cluster.weighted_mean(x, w), np.average(x, axis=0, weights=w), 1e-12)
    # Only the first n weights count; a total weight of 0 gives no finite mean.
    assert_close(cluster.weighted_mean(x, np.concatenate([w, [1e9]])), np.average(x, axis=0, weights=w), 1e-12)
    assert not np.isfinite(cluster.weighted_mean(x, np.zeros(shape[0]))).any()


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8], ids=str)
def test_logdet_equals_slogdet(n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n))
    spd = a @ a.T + n * np.eye(n) * 1e-2
    sign, expected = np.linalg.slogdet(spd)
    assert sign == 1
    assert abs(cluster.logdet(spd) - expected) <= 1e-12 * max(1.0, abs(expected))
    # Scaled far from 1: the sum of logs keeps its precision.
    assert abs(cluster.logdet(spd * 1e-40) - np.linalg.slogdet(spd * 1e-40)[1]) <= 1e-12 * 100 * n


@pytest.mark.parametrize("n,rank", [(1, 1), (2, 1), (3, 2), (4, 4), (5, 3), (6, 1), (6, 0)],
                         ids=lambda v: str(v))
def test_matrix_rank_equals_numpy(n, rank):
    # NumPy's default tolerance (largest singular value * max(M, N) * eps) is the default here
    # for square matrices.
    rng = np.random.default_rng(10 * n + rank)
    u, _ = np.linalg.qr(rng.normal(size=(n, n)))
    v, _ = np.linalg.qr(rng.normal(size=(n, n)))
    s = np.zeros(n)
    s[:rank] = np.geomspace(10.0, 0.1, rank)
    m = (u * s) @ v.T
    assert cluster.matrix_rank(m) == np.linalg.matrix_rank(m) == rank
    if 0 < rank < n:
        # One more singular value, just above or far below the relative threshold.
        threshold = 10.0 * n * np.finfo(float).eps
        for extra, counted in ((threshold * 4, True), (threshold * 1e-3, False)):
            s2 = s.copy()
            s2[rank] = extra
            m2 = (u * s2) @ v.T
            assert cluster.matrix_rank(m2) == np.linalg.matrix_rank(m2) == rank + counted


# --- k-means -----------------------------------------------------------------------------------

def blobs(seed, n=500, centers=4, features=3, std=1.5):
    x, y = make_blobs(n_samples=n, centers=centers, n_features=features, random_state=seed, cluster_std=std)
    return x, y


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("seed,k", [(0, 4), (1, 5), (2, 3), (3, 6)], ids=lambda v: str(v))
def test_kmeans_from_fixed_seeds_equals_sklearn_lloyd(seed, k, weighted):
    x, _ = blobs(seed)
    rng = np.random.default_rng(seed)
    seeds = x[rng.choice(len(x), k, replace=False)]
    w = rng.uniform(0.5, 2.0, len(x)) if weighted else None
    # Type 1 with tolerance 0: iterate until no centroid moves (scikit-learn: until no label changes).
    ours = cluster.kmeans(x, k, 1, (1, 1000, 0.0), weights=w, seeds=[seeds])
    km = KMeans(n_clusters=k, init=seeds, n_init=1, algorithm="lloyd", tol=0.0, max_iter=1000).fit(x, sample_weight=w)
    assert len(set(km.labels_)) == k  # no empty cluster, which scikit-learn would relocate
    np.testing.assert_allclose(ours["centroids"], km.cluster_centers_, rtol=0, atol=1e-9)
    assert abs(ours["potential"] - km.inertia_) <= 1e-9 * km.inertia_
    np.testing.assert_array_equal(ours["labels"], km.labels_)
    np.testing.assert_array_equal(ours["initial_centroids"], seeds)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_kmeans_over_many_point_blocks_equals_sklearn_on_any_thread_count(weighted):
    # More points than several of the blocks the attempt sums over in parallel.
    x, _ = blobs(11, n=30000, centers=6, features=4)
    rng = np.random.default_rng(11)
    seeds = x[rng.choice(len(x), 6, replace=False)]
    w = rng.uniform(0.5, 2.0, len(x)) if weighted else None
    runs = [cluster.kmeans(x, 6, 1, (1, 1000, 0.0), weights=w, seeds=[seeds], threads=t) for t in (1, 0)]
    km = KMeans(n_clusters=6, init=seeds, n_init=1, algorithm="lloyd", tol=0.0, max_iter=1000).fit(x, sample_weight=w)
    np.testing.assert_allclose(runs[0]["centroids"], km.cluster_centers_, rtol=0, atol=1e-9)
    assert abs(runs[0]["potential"] - km.inertia_) <= 1e-9 * km.inertia_
    np.testing.assert_array_equal(runs[0]["labels"], km.labels_)
    np.testing.assert_array_equal(runs[1]["centroids"], runs[0]["centroids"])
    assert runs[1]["potential"] == runs[0]["potential"]
    np.testing.assert_array_equal(runs[1]["labels"], runs[0]["labels"])


@pytest.mark.parametrize("seed", range(4), ids=str)
def test_kmeans_attempts_reach_sklearn_inertia(seed):
    x, _ = blobs(seed, n=2000, centers=6)
    # Our seeds are drawn at random: 40 attempts make a run that misses the best optimum, which
    # scikit-learn's fixed 10 attempts reach, vanishingly rare.
    ours = cluster.kmeans(x, 6, 40)
    km = KMeans(6, n_init=10, algorithm="lloyd", random_state=seed).fit(x)
    assert ours["potential"] <= km.inertia_ * (1 + 1e-6)
    assert ours["potential"] >= km.inertia_ * (1 - 1e-3)


@pytest.mark.parametrize("threads", [1, 3, 0], ids=["1 thread", "3 threads", "all threads"])
def test_parallel_attempts_keep_the_lowest_potential(threads):
    x, _ = blobs(5, n=300, centers=5, std=2.5)
    rng = np.random.default_rng(5)
    seeds = [x[rng.choice(len(x), 5, replace=False)] for _ in range(12)]
    single = [cluster.kmeans(x, 5, 1, seeds=[s]) for s in seeds]
    potentials = [r["potential"] for r in single]
    assert len(set(np.round(potentials, 6))) > 1  # the seeds reach different optima
    ours = cluster.kmeans(x, 5, len(seeds), seeds=seeds, threads=threads)
    best = single[int(np.argmin(potentials))]
    assert ours["potential"] == min(potentials)
    np.testing.assert_array_equal(ours["centroids"], best["centroids"])


def test_weighted_kmeans_equals_repeated_points():
    x, _ = blobs(7, n=300)
    w = np.random.default_rng(7).integers(1, 4, len(x))
    seeds = x[:4]
    weighted = cluster.kmeans(x, 4, 1, weights=w.astype(float), seeds=[seeds])
    repeated = cluster.kmeans(np.repeat(x, w, axis=0), 4, 1, seeds=[seeds])
    np.testing.assert_allclose(weighted["centroids"], repeated["centroids"], rtol=0, atol=1e-12)
    assert abs(weighted["potential"] - repeated["potential"]) <= 1e-12 * repeated["potential"]


# --- Gaussian mixture --------------------------------------------------------------------------

def separated_blobs(n=600, seed=1):
    centres = np.array([[0.0, 0.0, 0.0], [12.0, 0.0, 0.0], [0.0, 12.0, 0.0]])
    x, _ = make_blobs(n_samples=n, centers=centres, random_state=seed, cluster_std=[1.0, 1.5, 2.0])
    return x


def hard_label_estimate(x, labels, k):
    weights = np.array([np.mean(labels == c) for c in range(k)])
    means = np.array([x[labels == c].mean(axis=0) for c in range(k)])
    covs = np.array([np.cov(x[labels == c], rowvar=False, bias=True) for c in range(k)])
    return weights, means, covs


def matching(means, reference):
    """Index into reference of the class nearest to each of means."""
    order = [int(np.argmin(((reference - m) ** 2).sum(axis=1))) for m in means]
    assert sorted(order) == list(range(len(reference)))
    return order


@pytest.mark.parametrize("iterations", [1, 2, 5, 30], ids=str)
def test_gmm_em_steps_equal_sklearn(iterations):
    x = separated_blobs()
    # Every k-means start ends in this partition; scikit-learn starts from its hard-label estimate.
    partition = KMeans(3, n_init=10, random_state=0).fit(x).labels_
    weights, means, covs = hard_label_estimate(x, partition, 3)
    ours = cluster.gmm(x, 3, (0, iterations, 0.0))
    assert ours["num_classes"] == 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        gm = GaussianMixture(3, covariance_type="full", reg_covar=0.0, max_iter=iterations, tol=0.0,
                             weights_init=weights, means_init=means, precisions_init=np.linalg.inv(covs)).fit(x)
    order = matching(ours["means"], gm.means_)
    assert_close(ours["weights"], gm.weights_[order], 1e-8)
    assert_close(ours["means"], gm.means_[order], 1e-8)
    assert_close(np.array(ours["covariances"]), gm.covariances_[order], 1e-8)
    assert abs(ours["nll"] - (-gm.score(x) * len(x))) <= 1e-10 * abs(ours["nll"])
    np.testing.assert_array_equal(np.asarray(order)[ours["labels"]], gm.predict(x))


def test_gmm_integer_weights_equal_repeated_rows():
    x = separated_blobs(n=450, seed=4)
    w = np.random.default_rng(4).integers(1, 4, len(x))
    weighted = cluster.gmm(x, 3, (0, 5, 0.0), weights=w.astype(float))
    repeated = cluster.gmm(np.repeat(x, w, axis=0), 3, (0, 5, 0.0))
    order = matching(weighted["means"], repeated["means"])
    assert abs(weighted["nll"] - repeated["nll"]) <= 1e-10 * abs(repeated["nll"])
    assert_close(weighted["weights"], repeated["weights"][order], 1e-10)
    assert_close(weighted["means"], repeated["means"][order], 1e-10)
    assert_close(np.array(weighted["covariances"]), np.array(repeated["covariances"])[order], 1e-10)
    np.testing.assert_array_equal(weighted["point_weights"], w)
    # The class points of the weighted fit are its labelled rows, in data order.
    for c, points in enumerate(weighted["class_points"]):
        np.testing.assert_array_equal(points, x[np.asarray(weighted["labels"]) == c])


def test_gmm_stops_on_the_absolute_change_of_the_likelihood():
    # Overlapping blobs of many points: the negative log-likelihood is about 1.4e4, so its relative
    # change drops below the tolerance long before its absolute change does.
    x, _ = make_blobs(n_samples=3000, centers=np.array([[0.0, 0.0], [6.0, 0.0], [0.0, 6.0]]), random_state=3,
                      cluster_std=[1.0, 1.5, 2.0])
    values = [cluster.gmm(x, 3, (0, t, 0.0))["nll"] for t in range(16)]
    assert values == pytest.approx([cluster.gmm(x, 3, (0, t, 0.0))["nll"] for t in range(16)], rel=1e-13)
    changes = np.abs(np.diff(values))
    tolerance = 1e-2
    stop = 1 + int(np.argmax(changes < tolerance))  # the first iteration whose change is below
    assert 3 < stop < 15 and changes[0] / values[1] < tolerance
    assert cluster.gmm(x, 3, (2, 200, tolerance))["nll"] == pytest.approx(values[stop], rel=1e-12)
    # With the cap below that iteration, the cap ends the fit one evaluation after the last M-step.
    assert cluster.gmm(x, 3, (2, 2, tolerance))["nll"] == pytest.approx(values[2], rel=1e-12)


def test_gmm_weight_floor_and_degenerate_results():
    x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [2.0, 2.0]])
    w = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    ours = cluster.gmm(x, 4, weights=w)
    assert ours["nll"] == -1.0
    assert ours["num_classes"] == 4
    np.testing.assert_array_equal(ours["means"], x[[0, 1, 2, 4]])
    np.testing.assert_allclose(ours["weights"], np.array([1.0, 6.0, 3.0, 5.0]) / 15.0, rtol=1e-15)
    # Points under the weight floor take no part at all.
    dropped = cluster.gmm(np.vstack([x, [[50.0, 50.0]], [[-50.0, 9.0]]]), 3,
                          weights=np.concatenate([w, [0.0, 2e-13]]))
    assert dropped["point_weights"].tolist() == w.tolist()
    assert len(dropped["labels"]) == 5
    assert np.all((dropped["means"] >= 0.0) & (dropped["means"] <= 2.0))
    # The seeds are drawn at random, so two fits may stop in different optima: the likelihood is
    # checked against the fitted mixture's own density at the five weighted points.
    density = np.zeros(len(x))
    for c in range(dropped["num_classes"]):
        cov = dropped["covariances"][c]
        centred = x - dropped["means"][c]
        quadratic = np.einsum("ij,ij->i", centred @ np.linalg.inv(cov), centred)
        density += dropped["weights"][c] * np.exp(-0.5 * quadratic) / (2.0 * np.pi * np.sqrt(np.linalg.det(cov)))
    assert dropped["nll"] == pytest.approx(-(w * np.log(density)).sum(), rel=1e-6)


# --- variational Bayesian mixture --------------------------------------------------------------

from scipy.special import digamma, gammaln  # noqa: E402
from sklearn.mixture import BayesianGaussianMixture  # noqa: E402


def sklearn_vbgmm(k, alpha0, m0, d):
    return BayesianGaussianMixture(
        n_components=k, covariance_type="full", weight_concentration_prior_type="dirichlet_distribution",
        weight_concentration_prior=alpha0, mean_prior=m0, mean_precision_prior=1.0, degrees_of_freedom_prior=20.0,
        covariance_prior=np.eye(d) / 200.0, reg_covar=0.0)


def lower_bound(x, w, prior, model, resp, log_resp, n, xbar, s, alpha0):
    """The seven terms of the variational lower bound, written out with NumPy."""
    d = x.shape[1]
    two_pi = 2.0 * np.pi
    total = 0.0
    for k in range(len(n)):
        wk = model["W"][k]
        nu, beta, eld = model["nu"][k], model["beta"][k], model["exp_log_det_lambda"][k]
        dx = xbar[k] - model["m"][k]
        total += 0.5 * n[k] * (eld - d / beta - nu * np.trace(s[k] @ wk) - nu * dx @ wk @ dx - d * np.log(two_pi))
        total += n[k] * model["exp_log_pi"][k]
        beta0, nu0 = prior["beta"][k], prior["nu"][k]
        dm = model["m"][k] - prior["m"][k]
        total += (0.5 * (d * np.log(beta0 / two_pi) + eld - d * beta0 / beta - beta0 * nu * dm @ wk @ dm)
                  + prior["log_b"][k] + 0.5 * (nu0 - d - 1) * eld - 0.5 * nu * np.trace(prior["Winv"][k] @ wk))
        total -= 0.5 * eld + d / 2 * np.log(beta / two_pi) - d / 2 - model["entropy"][k]
    total += prior["log_c"] + (alpha0 - 1) * model["exp_log_pi"].sum()
    total -= (w * (resp * log_resp).sum(axis=1)).sum()
    total -= ((model["alpha"] - 1) * model["exp_log_pi"]).sum() + model["log_c"]
    return total


def wishart_terms(alpha, nu, wmats):
    """E[ln pi], ln C, E[ln |Lambda|], ln B and the Wishart entropy from the parameters."""
    d = wmats[0].shape[0]
    i = np.arange(1, d + 1)
    eld = np.array([digamma((v + 1 - i) / 2).sum() + d * np.log(2) + np.linalg.slogdet(wm)[1]
                    for v, wm in zip(nu, wmats)])
    mlg = np.array([d * (d - 1) / 4 * np.log(np.pi) + gammaln(v / 2 + (1 - i) / 2).sum() for v in nu])
    log_b = np.array([-(v / 2) * np.linalg.slogdet(wm)[1] for v, wm in zip(nu, wmats)]) - nu * d / 2 * np.log(2) - mlg
    entropy = -log_b - (nu - d - 1) / 2 * eld + nu * d / 2
    return digamma(alpha) - digamma(alpha.sum()), gammaln(alpha.sum()) - gammaln(alpha).sum(), eld, log_b, entropy


@pytest.mark.parametrize("d,k,with_m0", [(1, 3, False), (2, 4, True), (3, 5, False)], ids=str)
def test_vbgmm_steps_equal_sklearn_and_the_bound_numpy(d, k, with_m0):
    rng = np.random.default_rng(10 * d + k)
    x, _ = make_blobs(n_samples=150, n_features=d, centers=3, cluster_std=0.7, random_state=d)
    resp = rng.dirichlet(np.ones(k), size=len(x))
    m0 = np.tile(x.mean(axis=0) + 0.5, (k, 1)) if with_m0 else np.zeros((0, d))
    alpha0 = 0.001
    got = cluster.vbgmm_steps(x, resp, m0 if with_m0 else np.zeros((0, 0)), alpha0)
    mean_prior = m0[0] if with_m0 else np.zeros(d)

    bgm = sklearn_vbgmm(k, alpha0, mean_prior, d)
    bgm._check_parameters(x)
    bgm._initialize(x, resp)
    m = got["mstep"]
    assert (got["N0"] >= 0.001).all()
    assert_close(m["alpha"], bgm.weight_concentration_, 1e-8)
    assert_close(m["beta"], bgm.mean_precision_, 1e-8)
    assert_close(m["m"], bgm.means_, 1e-8)
    assert_close(m["nu"], bgm.degrees_of_freedom_, 1e-8)
    assert_close(np.array(m["Winv"]), bgm.covariances_ * bgm.degrees_of_freedom_[:, None, None], 1e-8)
    for name, value in zip(["exp_log_pi", "log_c", "exp_log_det_lambda", "log_b", "entropy"],
                           wishart_terms(m["alpha"], m["nu"], m["W"])):
        assert_close(m[name], value, 1e-9)
    _, log_resp = bgm._e_step(x)
    assert_close(got["log_resp"], log_resp, 1e-8)
    assert_close(got["resp"], np.exp(log_resp), 1e-8)

    # Statistics of that E-step and the bound before the next M-step.
    r = got["resp"]
    n = r.sum(axis=0) + 1e-10
    xbar = (r.T @ x) / n[:, None]
    s = np.array([((r[:, j, None] * (x - xbar[j])).T @ (x - xbar[j])) / n[j] for j in range(k)])
    assert_close(got["N"], n, 1e-10)
    assert_close(got["xbar"], xbar, 1e-10)
    assert_close(np.array(got["S"]), s, 1e-10)
    expected = lower_bound(x, np.ones(len(x)), got["prior"], m, r, got["log_resp"], n, xbar, s, alpha0)
    assert abs(got["bound"] - expected) <= 1e-9 * abs(expected)
    # The prior: W0 = 200 I, 20 degrees of freedom, and its normalisers.
    prior = got["prior"]
    assert_close(np.array(prior["W"]), np.tile(200 * np.eye(d), (k, 1, 1)), 0)
    _, log_c0, _, log_b0, _ = wishart_terms(prior["alpha"], prior["nu"], prior["W"])
    assert_close(prior["log_c"], log_c0, 1e-10)
    assert_close(prior["log_b"], log_b0, 1e-10)


def test_vbgmm_weighted_bound_equals_numpy():
    rng = np.random.default_rng(5)
    x, _ = make_blobs(n_samples=60, n_features=2, centers=2, random_state=3)
    w = rng.uniform(0.1, 4.0, size=len(x))
    resp = rng.dirichlet(np.ones(3), size=len(x))
    got = cluster.vbgmm_steps(x, resp, np.zeros((0, 0)), 0.01, weights=w)
    r = got["resp"]
    wr = r * w[:, None]
    n = wr.sum(axis=0) + 1e-10
    xbar = (wr.T @ x) / n[:, None]
    s = np.array([((wr[:, j, None] * (x - xbar[j])).T @ (x - xbar[j])) / n[j] for j in range(3)])
    assert_close(got["N"], n, 1e-10)
    assert_close(np.array(got["S"]), s, 1e-10)
    expected = lower_bound(x, w, got["prior"], got["mstep"], r, got["log_resp"], n, xbar, s, 0.01)
    assert abs(got["bound"] - expected) <= 1e-9 * abs(expected)


@pytest.mark.parametrize("parallel", [False, True])
def test_vbgmm_keeps_three_blobs_of_six_classes_as_sklearn(parallel):
    x, _ = make_blobs(n_samples=600, n_features=2, centers=[[0, 0], [8, 0], [0, 8]], cluster_std=0.8,
                      random_state=7)
    # A single attempt from random seeds stops with a fourth class about 4 times in 10: 16 attempts
    # all do so about once in a million runs.
    got = cluster.vbgmm(x, 6, attempts=16, alpha0=0.001, parallel=parallel)
    bgm = sklearn_vbgmm(6, 0.001, np.zeros(2), 2)
    bgm.set_params(max_iter=500, random_state=0, tol=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        bgm.fit(x)
    kept = bgm.weights_ > 0.01
    assert kept.sum() == 3
    assert got["num_classes"] == 3
    order = np.lexsort(got["means"].T[::-1])
    expected = bgm.means_[kept][np.lexsort(bgm.means_[kept].T[::-1])]
    assert_close(got["means"][order], expected, 1e-3)
    assert sorted(set(got["labels"])) == [0, 1, 2]
    for c in range(3):
        cov = got["covariances"][c]
        assert np.all(np.linalg.eigvalsh(cov) > 0)

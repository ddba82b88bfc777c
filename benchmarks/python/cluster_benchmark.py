#!/usr/bin/python3
"""Speed of vorn's k-means and Gaussian mixture, side by side with scikit-learn at equal thread
counts, after checking that the results agree.

k-means: make_blobs points (1e5 x 3, 8 centres), k = 8, 10 attempts, against
KMeans(n_init=10, algorithm="lloyd"). Both run until the labels stop changing (vorn's criteria
{2, 200, 1e-5}, scikit-learn's tol=0). The rows show the wall time of the whole fit (vorn's as timed
inside the library, so without any conversion of the arrays), the inertia of both and the ratio
sklearn ms / vorn ms (above 1: vorn is faster).

Many points: make_blobs points (1e6 x 4, 16 centres), k = 16, 1 and 3 attempts, at 1 thread and at
every core, against KMeans(n_init=attempts, algorithm="lloyd") under the same stop rules. Both seed
at random, so the inertias may differ (local optima); the rows show both. Here the points within an
attempt run in parallel, not only the attempts.

Gaussian mixture: make_blobs points (5e4 x 3, 5 centres), K = 5, full covariances, no
regularisation, against GaussianMixture at equal numbers of EM iterations. scikit-learn starts from
the hard-label estimate of the partition vorn's k-means start reaches, so both fits follow the same
path: the negative log-likelihoods after the last iteration must agree. The time per EM iteration
is the difference between fits of LOW and HIGH iterations over HIGH - LOW (start-up excluded).

Variational Bayesian mixture: make_blobs points (5e4 x 3, 5 centres), K = 5, one attempt, alpha0
0.001, against BayesianGaussianMixture (Dirichlet-distribution prior, the same priors) at equal
numbers of variational iterations (vorn's criteria {0, n - 1, 0}, scikit-learn's max_iter = n,
tol = 0). The starts differ (vorn: a Gaussian mixture, scikit-learn: k-means labels); the time per
iteration is the difference between fits of LOW and HIGH iterations over HIGH - LOW, and the value
columns show the number of classes each keeps (scikit-learn: weights above 0.01).

Threads: vorn through tbb::global_control, scikit-learn through threadpoolctl (OpenMP and BLAS).
Run with PYTHONPATH holding the test-only module (build/tests/pymodule). --quick: small sizes.
"""
import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

try:
    import _vorn_testing
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "pymodule"))
    import _vorn_testing

from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import BayesianGaussianMixture, GaussianMixture
from threadpoolctl import threadpool_limits

cluster = _vorn_testing.cluster


def median_ms(run, repeats):
    """Median of run()'s reported (or measured) milliseconds over repeats, after one warm-up run."""
    times = []
    result = None
    for i in range(repeats + 1):
        start = time.perf_counter()
        result, reported = run()
        elapsed = reported if reported is not None else (time.perf_counter() - start) * 1000.0
        if i > 0:
            times.append(elapsed)
    return statistics.median(times), result


def row(op, shape, threads, vorn_ms, vorn_value, peer_ms, peer_value):
    print(f"{op:<26} {str(shape):<12} float64 {threads:>3} {vorn_ms:10.2f} {peer_ms:10.2f} {peer_ms / vorn_ms:7.2f}"
          f"   {vorn_value:.10g} / {peer_value:.10g}", flush=True)


def kmeans_rows(n, threads_list, repeats):
    x, _ = make_blobs(n_samples=n, centers=8, n_features=3, random_state=0)
    for threads in threads_list:
        vorn_ms, ours = median_ms(lambda: (r := cluster.kmeans(x, 8, 10, threads=threads), r["elapsed_ms"]), repeats)

        def peer():
            with threadpool_limits(limits=threads):
                return KMeans(8, n_init=10, algorithm="lloyd", tol=0.0, max_iter=200, random_state=0).fit(x), None

        peer_ms, km = median_ms(peer, repeats)
        # Both reach the optimum of well-separated blobs.
        if abs(ours["potential"] - km.inertia_) > 1e-6 * km.inertia_:
            raise SystemExit(f"k-means: inertia differs: vorn {ours['potential']} sklearn {km.inertia_}")
        row("kmeans k=8 x10 attempts", x.shape, threads, vorn_ms, ours["potential"], peer_ms, km.inertia_)


def kmeans_large_rows(n, attempts_list, threads_list, repeats):
    x, _ = make_blobs(n_samples=n, centers=16, n_features=4, random_state=3)
    for attempts in attempts_list:
        for threads in threads_list:
            vorn_ms, ours = median_ms(
                lambda: (r := cluster.kmeans(x, 16, attempts, threads=threads), r["elapsed_ms"]), repeats)

            def peer():
                with threadpool_limits(limits=threads):
                    return KMeans(16, n_init=attempts, algorithm="lloyd", tol=0.0, max_iter=200,
                                  random_state=0).fit(x), None

            peer_ms, km = median_ms(peer, repeats)
            row(f"kmeans k=16 x{attempts} attempts", x.shape, threads, vorn_ms, ours["potential"], peer_ms, km.inertia_)


def hard_label_start(x, labels, k):
    weights = np.array([np.mean(labels == c) for c in range(k)])
    means = np.array([x[labels == c].mean(axis=0) for c in range(k)])
    covs = np.array([np.cov(x[labels == c], rowvar=False, bias=True) for c in range(k)])
    return weights, means, np.linalg.inv(covs)


def gmm_rows(n, threads_list, repeats, low, high):
    x, _ = make_blobs(n_samples=n, centers=5, n_features=3, random_state=2)
    start = hard_label_start(x, np.asarray(cluster.kmeans(x, 5, 10)["labels"]), 5)
    warnings.simplefilter("ignore", ConvergenceWarning)
    for threads in threads_list:
        def ours(iterations):
            return median_ms(lambda: (r := cluster.gmm(x, 5, (0, iterations, 0.0), threads=threads),
                                      r["elapsed_ms"]), repeats)

        def peer(iterations):
            def run():
                with threadpool_limits(limits=threads):
                    gm = GaussianMixture(5, covariance_type="full", reg_covar=0.0, max_iter=iterations, tol=0.0,
                                         init_params="random", weights_init=start[0], means_init=start[1],
                                         precisions_init=start[2], random_state=0)
                    return gm.fit(x), None
            return median_ms(run, repeats)

        (vorn_low, _), (vorn_high, fitted) = ours(low), ours(high)
        (peer_low, _), (peer_high, gm) = peer(low), peer(high)
        peer_nll = -gm.score(x) * len(x)
        if abs(fitted["nll"] - peer_nll) > 1e-8 * abs(peer_nll):
            raise SystemExit(f"GMM: negative log-likelihoods differ: vorn {fitted['nll']} sklearn {peer_nll}")
        per = high - low
        row("gmm K=5 per EM iteration", x.shape, threads, (vorn_high - vorn_low) / per, fitted["nll"],
            (peer_high - peer_low) / per, peer_nll)
        row(f"gmm K=5 {high} iterations", x.shape, threads, vorn_high, fitted["nll"], peer_high, peer_nll)


def vbgmm_rows(n, threads_list, repeats, low, high):
    x, _ = make_blobs(n_samples=n, centers=5, n_features=3, random_state=4)
    warnings.simplefilter("ignore", ConvergenceWarning)
    for threads in threads_list:
        def ours(iterations):
            return median_ms(lambda: (r := cluster.vbgmm(x, 5, 1, criteria=(0, iterations - 1, 0.0), threads=threads),
                                      r["elapsed_ms"]), repeats)

        def peer(iterations):
            def run():
                with threadpool_limits(limits=threads):
                    bgm = BayesianGaussianMixture(
                        n_components=5, covariance_type="full", weight_concentration_prior_type="dirichlet_distribution",
                        weight_concentration_prior=0.001, mean_prior=np.zeros(3), mean_precision_prior=1.0,
                        degrees_of_freedom_prior=20.0, covariance_prior=np.eye(3) / 200.0, reg_covar=0.0,
                        max_iter=iterations, tol=0.0, random_state=0)
                    return bgm.fit(x), None
            return median_ms(run, repeats)

        (vorn_low, _), (vorn_high, fitted) = ours(low), ours(high)
        (peer_low, _), (peer_high, bgm) = peer(low), peer(high)
        kept = int((bgm.weights_ > 0.01).sum())
        per = high - low
        row("vbgmm K=5 per iteration", x.shape, threads, (vorn_high - vorn_low) / per, fitted["num_classes"],
            (peer_high - peer_low) / per, kept)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4, 8])
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    if args.quick:
        kmeans_n, gmm_n, repeats, threads, low, high = 5000, 2000, 1, [1, 2], 2, 6
        large_n, large_repeats, large_threads = 20000, 1, [1, 2]
    else:
        kmeans_n, gmm_n, repeats, threads, low, high = 100000, 50000, args.repeats, args.threads, 5, 25
        large_n, large_repeats, large_threads = 1000000, min(args.repeats, 3), [1, cores]
    print(f"{'operation':<26} {'shape':<12} dtype   thr    vorn ms  sklearn ms   ratio   vorn / sklearn "
          "inertia or negative log-likelihood")
    kmeans_rows(kmeans_n, threads, repeats)
    kmeans_large_rows(large_n, [1, 3], large_threads, large_repeats)
    gmm_rows(gmm_n, threads, repeats, low, high)
    vbgmm_rows(gmm_n, threads, repeats, low, high)


if __name__ == "__main__":
    main()

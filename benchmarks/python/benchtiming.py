"""The one timer of the side-by-side benchmarks."""

import statistics
import time


def median_ms(run, repeats, setup=None):
    """Median wall time of run() in ms over `repeats` runs after one warm-up run (which also fills
    the page cache). setup() (untimed), when given, prepares each run and its result is passed to run."""
    times = []
    for i in range(repeats + 1):
        state = setup() if setup else None
        start = time.perf_counter()
        run(state) if setup else run()
        elapsed = (time.perf_counter() - start) * 1000.0
        if i > 0:
            times.append(elapsed)
    return statistics.median(times)

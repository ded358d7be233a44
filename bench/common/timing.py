"""Timing shared by the PyTorch reference scripts of the benchmarks.

The scripts import it by path, so each stays runnable by hand from any directory:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
"""

import time


def best_ms(fn, repeats):
    """Best wall time of fn over repeats calls after one warm-up call, in milliseconds: the least
    disturbed run on a shared machine."""
    fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1e3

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


def best_call_in_modules(call, modules, repeats):
    """The best of repeats calls of call after one warm-up call, as (its wall time, the part of it
    spent inside modules) in seconds. The modules (torch modules, none inside another) are timed
    through forward hooks; run it under torch.inference_mode() as the calls would be."""
    clock = time.perf_counter
    inside = [0.0]
    starts = {}

    def pre(module, args):
        starts[id(module)] = clock()

    def post(module, args, out):
        inside[0] += clock() - starts.pop(id(module))

    handles = []
    for m in modules:
        handles.append(m.register_forward_pre_hook(pre))
        handles.append(m.register_forward_hook(post))
    best = None
    try:
        call()  # warm-up
        for _ in range(repeats):
            inside[0] = 0.0
            start = clock()
            call()
            total = clock() - start
            if best is None or total < best[0]:
                best = (total, inside[0])
    finally:
        for h in handles:
            h.remove()
    return best

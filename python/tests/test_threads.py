import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import yalo
from conftest import sample

JOBS = [("sample", {"reduction": 1}), ("sample", {"reduction": 2}), ("photo", {}),
        ("text", {"reduction": 1}), ("text", {}), ("gray", {"mode": "background"})]


def test_threads_give_the_same_arrays(sample_bytes):
    want = [yalo.decode(sample_bytes(name), **kw) for name, kw in JOBS]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda job: yalo.decode(sample_bytes(job[0]), **job[1]), JOBS * 3))
        # One decoder shared by threads takes turns on its handle.
        shared = yalo.Decoder(sample_bytes("sample"))
        turns = list(pool.map(lambda r: shared.render(reduction=r), [1, 2, 3, 4] * 2))
        photos = list(pool.map(lambda _: yalo.encode(want[2]), range(4)))
    for i, array in enumerate(got):
        np.testing.assert_array_equal(array, want[i % len(JOBS)])
    for i, array in enumerate(turns):
        np.testing.assert_array_equal(array, yalo.decode(sample_bytes("sample"), reduction=i % 4 + 1))
    assert all(p == photos[0] for p in photos)


def _timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two processors")
def test_decoding_runs_without_the_gil(sample_bytes):
    data = sample_bytes("sample")

    def one():
        for _ in range(3):
            yalo.decode(data, reduction=1)

    with ThreadPoolExecutor(2) as pool:
        pool.submit(one).result()  # warm up
        serial = min(_timed(lambda: (one(), one())) for _ in range(3))
        parallel = min(_timed(lambda: [f.result() for f in [pool.submit(one), pool.submit(one)]])
                       for _ in range(3))
    print(f"two decodings: {serial * 1000:.0f} ms one after the other, "
          f"{parallel * 1000:.0f} ms in parallel ({parallel / serial:.2f})")
    # Held, the GIL would make them take as long as in series; the bound
    # leaves a busy machine plenty of room.
    assert parallel < 0.9 * serial

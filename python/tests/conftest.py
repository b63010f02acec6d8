import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def sample(name):
    return EXAMPLES / f"{name}.yalo"


@pytest.fixture(scope="session")
def sample_bytes():
    cache = {}

    def read(name):
        if name not in cache:
            cache[name] = sample(name).read_bytes()
        return cache[name]

    return read


def _yalotopnm_path():
    path = os.environ.get("YALOTOPNM") or str(ROOT / "build" / "yalotopnm")
    return path if os.access(path, os.X_OK) else None


def read_pnm(data):
    """A raw PBM, PGM or PPM as the package gives the same image: bool (True
    white), uint8 gray stretched to 0..255 as the library rounds it, or
    H x W x 3 uint8."""
    fields, pos = [], 2
    magic = data[:2]
    wanted = 2 if magic == b"P4" else 3
    while len(fields) < wanted:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    pos += 1  # the one whitespace byte before the pixels
    w, h = fields[0], fields[1]
    body = np.frombuffer(data, np.uint8, offset=pos)
    if magic == b"P4":
        bits = np.unpackbits(body[: h * ((w + 7) // 8)].reshape(h, -1), axis=1)[:, :w]
        return bits == 0
    maxval = fields[2]
    if magic == b"P5":
        gray = body[: w * h].reshape(h, w)
        if maxval != 255:
            gray = ((gray.astype(np.uint32) * 255 + maxval // 2) // maxval).astype(np.uint8)
        return gray
    assert magic == b"P6" and maxval == 255
    return body[: w * h * 3].reshape(h, w, 3)


@pytest.fixture(scope="session")
def yalotopnm():
    path = _yalotopnm_path()
    if path is None:
        pytest.skip("no yalotopnm: build the release preset or set YALOTOPNM")

    def run(args, name):
        out = subprocess.run([path, *args, str(sample(name)), "-"], capture_output=True, check=True)
        return read_pnm(out.stdout)

    return run

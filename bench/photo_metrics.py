#!/usr/bin/env python3
"""Prints "luma-PSNR rgb-PSNR SSIM" of a decoded image against its original.

Both are binary PNM (P5 or P6, maxval 255). Luma is Y of BT.601 from the
red, green and blue samples; a gray image is its own luma and its own RGB.
SSIM is taken on the luma with the usual 11 x 11 Gaussian window (sigma
1.5, K1 0.01, K2 0.03), the mean over the positions where the whole window
fits.
"""
import sys

import numpy as np


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if maxval != 255 or magic not in (b"P5", b"P6"):
        sys.exit("photo_metrics: %s is not an 8-bit P5 or P6 image" % path)
    channels = 3 if magic == b"P6" else 1
    pixels = np.frombuffer(data, np.uint8, w * h * channels, pos + 1)
    pixels = pixels.reshape(h, w, channels).astype(np.float64)
    return np.repeat(pixels, 3, axis=2) if channels == 1 else pixels


def luma(rgb):
    return rgb[:, :, 0] * 0.299 + rgb[:, :, 1] * 0.587 + rgb[:, :, 2] * 0.114


def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def blur(plane):
    # Separable Gaussian, only where the whole window lies in the plane.
    x = np.arange(11) - 5
    g = np.exp(-(x ** 2) / (2 * 1.5 ** 2))
    g /= g.sum()
    rows = sum(g[i] * plane[:, i:plane.shape[1] - 10 + i] for i in range(11))
    return sum(g[i] * rows[i:rows.shape[0] - 10 + i, :] for i in range(11))


def ssim(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    ma, mb = blur(a), blur(b)
    va = blur(a * a) - ma * ma
    vb = blur(b * b) - mb * mb
    cov = blur(a * b) - ma * mb
    s = ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))
    return float(np.mean(s))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: photo_metrics.py original.pnm decoded.pnm")
    a, b = read_pnm(sys.argv[1]), read_pnm(sys.argv[2])
    if a.shape != b.shape:
        sys.exit("photo_metrics: the images differ in size")
    ya, yb = luma(a), luma(b)
    print("%.2f %.2f %.4f" % (psnr(ya, yb), psnr(a, b), ssim(ya, yb)))


main()

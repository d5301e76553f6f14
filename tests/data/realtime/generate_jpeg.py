#!/usr/bin/env python3
"""Writes frame_64x48.rgb (a fixed RGB24 picture) and frame_64x48.jpg, the JPEG that Pillow 9.4
(Debian 12's python3-pil) writes for it with `save(format="JPEG")` and no options.

Run with Debian's /usr/bin/python3 from this folder and commit both files; the camera tests
compare our encoder's bytes with the JPEG and need no Python.
"""
import io
from pathlib import Path

import PIL
from PIL import Image

assert PIL.__version__.startswith("9.4"), "the golden is Pillow 9.4's"

WIDTH, HEIGHT = 64, 48
here = Path(__file__).parent
pixels = bytearray()
for y in range(HEIGHT):
    for x in range(WIDTH):
        # Gradients, a hard edge and a checker: enough detail for every quantisation table to matter.
        checker = 255 if (x // 8 + y // 8) % 2 else 0
        pixels += bytes(((x * 4) % 256, (y * 5) % 256, checker if x < 32 else (x * y) % 256))
(here / "frame_64x48.rgb").write_bytes(bytes(pixels))
out = io.BytesIO()
Image.frombytes("RGB", (WIDTH, HEIGHT), bytes(pixels)).save(out, format="JPEG")
(here / "frame_64x48.jpg").write_bytes(out.getvalue())

#!/usr/bin/env bash
# Fits a 4000x3000 JPEG into 1568 px (Lanczos) and re-encodes it, with our ImageConstraint and
# with Python's Pillow, on the same file; prints both times, the ratio and each peak memory.
# Usage: bench/image_vs_pillow.sh [build-dir]   (the build must have image_constraint_bench)
set -euo pipefail

build="${1:-build}"
bench="$build/bench/image_constraint_bench"
python=/usr/bin/python3  # Debian's interpreter, which has python3-pil
[ -x "$bench" ] || { echo "missing $bench: build the image_constraint_bench target" >&2; exit 1; }
"$python" -c 'import PIL' 2>/dev/null || { echo "Pillow (python3-pil) is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
image="$work/photo.jpg"

"$python" - "$image" <<'PY'
import random, sys
from PIL import Image, ImageFilter
random.seed(7)
w, h = 4000, 3000
# A photo-like picture: smooth colour fields with fine noise, so the encoder has real work.
small = Image.new("RGB", (40, 30))
small.putdata([(random.randrange(256), random.randrange(256), random.randrange(256)) for _ in range(40 * 30)])
base = small.resize((w, h), Image.Resampling.BICUBIC)
noise = Image.effect_noise((w, h), 24).convert("RGB")
Image.blend(base, noise, 0.15).save(sys.argv[1], format="JPEG", quality=90)
PY

cat > "$work/pillow.py" <<'PY'
import io, sys, time
from PIL import Image
data = open(sys.argv[1], "rb").read()
def fit():
    image = Image.open(io.BytesIO(data))
    w, h = image.size
    scale = min(1.0, 1568 / w, 1568 / h)
    if scale < 1.0:
        image = image.resize((max(1, int(w * scale)), max(1, int(h * scale))), resample=Image.Resampling.LANCZOS)
    out = io.BytesIO()
    image.save(out, format="JPEG")
    return out.getvalue()
fit()
runs, start = 0, time.perf_counter()
while time.perf_counter() - start < 3.0:
    fit(); runs += 1
print(f"{(time.perf_counter() - start) / runs * 1000:.2f}")
PY

# Peak memory of one fit in a fresh process, for both.
peak_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

ours_ms="$(ZINTRA_BENCH_IMAGE="$image" "$bench" --benchmark_min_time=3 --benchmark_format=csv 2>/dev/null \
  | awk -F, '/BM_FitJpegTo1568/ {print $3}')"
pillow_ms="$("$python" "$work/pillow.py" "$image")"
ours_mem="$(ZINTRA_BENCH_IMAGE="$image" peak_kib "$bench" --benchmark_min_time=0.01)"
pillow_mem="$(peak_kib "$python" -c "
import io, sys
from PIL import Image
data = open('$image', 'rb').read()
image = Image.open(io.BytesIO(data))
w, h = image.size
s = min(1.0, 1568 / w, 1568 / h)
image = image.resize((int(w * s), int(h * s)), resample=Image.Resampling.LANCZOS)
image.save(io.BytesIO(), format='JPEG')
")"
python_base_mem="$(peak_kib "$python" -c 'from PIL import Image')"

printf 'fit 4000x3000 JPEG to 1568 px, re-encode\n'
printf '  ours:   %8.2f ms   peak %6d KiB\n' "$ours_ms" "$ours_mem"
printf '  pillow: %8.2f ms   peak %6d KiB (interpreter with PIL alone: %d KiB)\n' "$pillow_ms" "$pillow_mem" "$python_base_mem"
awk -v a="$pillow_ms" -v b="$ours_ms" 'BEGIN { printf "  ratio (pillow / ours): %.2fx\n", a / b }'

#!/usr/bin/env python3
"""Writes golden.json: the texts CPython 3.11 produces for the cases the pyfmt tests check.

Run with python3 from this folder and commit the result; the tests read it and need no Python.
Inputs that are not valid UTF-8 are stored as hex bytes ("hex"), the others as text ("text").
Doubles are stored by their bit pattern so that every case is exact.
"""
import json
import math
import struct
import sys
from pathlib import Path

assert sys.version_info[:2] == (3, 11), "golden texts are those of Python 3.11"


def text_input(raw: bytes):
    try:
        return {"text": raw.decode("utf-8")}
    except UnicodeDecodeError:
        return {"hex": raw.hex()}


def bits(x: float) -> str:
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


STRINGS = [
    "", "hello", "it's", 'say "hi"', "both ' and \"", "back\\slash", "tab\there", "new\nline",
    "cr\rret", "nul\x00byte", "bell\x07", "esc\x1b", "del\x7f", "\x80\x9f", "nbsp\xa0here", "\xad",
    "caf\u00e9", "e\u0301 combining", "zero\u200bwidth", "zwj\u200d", "bom\ufeff", "\u2028\u2029",
    "\u3000ideographic", "\u1680ogham", "\ue000private", "\U000f0000", "\U0001f600 emoji",
    "\U0001f468\u200d\U0001f469\u200d\U0001f467", "\u0378unassigned", "\U0001f6dc", "\u4e2d\u6587",
    "\u05e9\u05dc\u05d5\u05dd", "\u00ff\u0100", "\U0010ffff", "\u0085", "\u061c", "\U000e0001",
    "'", '"', "''\"", "mixed 'single' \"double\"",
]
INVALID_BYTES = [
    b"\xff", b"abc\x80def", b"\xc3", b"\xc3\x28", b"\xe2\x82", b"\xe2\x82\x41", b"\xed\xa0\x80",
    b"\xc0\x80", b"\xf4\x90\x80\x80", b"\xf0\x9f\x98", b"ok\xe2\x82\xac\xfe", b"\xf5\x80",
]

BYTES = [b"", b"abc", b"it's", b'say "hi"', b"both ' and \"", b"\x00\x01\x7f\x80\xff", b"\t\n\r\\"]

FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.1 + 0.2, 1.5, 100.0, 1e15, 1e16, 1e17, 1.5e16, 9999999999999998.0,
    123456789012345680.0, 0.0001, 0.00001, 0.00012345, 1.2345e-5, 1e-7, 5e-324, 2.2250738585072014e-308,
    1.7976931348618157e308, 1e22, 1e21, 1.5e300, -1.5e-300, 3.141592653589793, 2.5, 1e100, 123.456,
    1 / 3, 2 / 3, 1e-4 * 3, 12345678.9, math.inf, -math.inf, math.nan,
]

VALUES = [
    None, True, False, 0, -1, 42, 9223372036854775807, -9223372036854775808, 18446744073709551615,
    1.0, 0.5, 1e16, "text", "it's", "caf\u00e9 \U0001f600", "\x00\x1f\x7f", [], {}, [1, 2, 3],
    {"a": 1, "b": [True, None]}, {"nested": {"k": "v", "list": [1.5, "x", {}]}, "z": []},
    {"b": 1, "a": 2, "\u00e9": 3, "A": 4}, ["\u2028", "\ud7ff", "\U0001d11e", "tab\t", "quote\"", "\\"],
]

DUMPS_OPTIONS = [
    {},
    {"indent": 2},
    {"indent": 0},
    {"indent": 4, "sort_keys": True},
    {"ensure_ascii": False},
    {"sort_keys": True},
    {"separators": [",", ":"]},
    {"indent": 2, "separators": [",", ": "], "ensure_ascii": False},
]

INTS = [
    "0", "42", "-42", "+7", "  12  ", "\t\n13\x0b", "1_000", "1__000", "_1", "1_", "007", "0_7", "",
    " ", "1.5", "1e3", "abc", "12a", "- 5", "--5", "\u0663\u0664", "\uff11\uff12", "\u00a012\u3000",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "0x10", "1 2", "\u200b1",
]
FLOAT_TEXTS = [
    "0", "1.5", "-1.5", "+.5", "5.", ".", "1e5", "1E-5", "1e", "1e+", "inf", "-Infinity", "INF",
    "nan", "-nan", "NaN", "infinit", "1_000.5", "1_000._5", "1__0", "1e1_0", "  2.5\n", "1e400",
    "-1e400", "1e-400", "0x1p3", "", "abc", "1.2.3", "\u0661.\u0665", "1 .5", "2.5e-324",
]
STRIPS = [
    "", "   ", "  a b  ", "\t\n\x0b\x0c\r a \x1c\x1d\x1e\x1f", "\x85a\xa0", "\u1680\u2000\u200a x \u2028\u2029",
    "\u202f\u205f\u3000y\u3000", "\u200bz\u200b", "\u180ew\u180e", "\ufeffv\ufeff", "no-space",
]
COUNTS = [b"", b"abc", "caf\u00e9".encode(), "\U0001f600".encode(), b"\xff", b"ab\xe2\x82", b"ab\xe2\x82\x41",
          b"\xc3\x28x", b"\x80", b"ok\xf0\x9f\x98\x80\xed\xa0\x80"]
TRUTHY = [None, True, False, 0, 1, -1, 0.0, -0.0, 0.1, "", "0", " ", [], [0], {}, {"a": None}]


def main():
    golden = {"python": sys.version.split()[0], "unicode": __import__("unicodedata").unidata_version}
    golden["repr"] = [dict(text_input(s.encode()), expected=repr(s)) for s in STRINGS]
    golden["repr"] += [dict(text_input(b), expected=repr(b.decode("utf-8", "surrogateescape")))
                       for b in INVALID_BYTES]
    golden["bytes_repr"] = [{"hex": b.hex(), "expected": repr(b)} for b in BYTES]
    golden["float_repr"] = [{"bits": bits(x), "expected": repr(x), "json": json.dumps(x)} for x in FLOATS]
    golden["values"] = []
    for v in VALUES:
        dumps = []
        for opts in DUMPS_OPTIONS:
            kwargs = dict(opts)
            if "separators" in kwargs:
                kwargs["separators"] = tuple(kwargs["separators"])
            dumps.append({"options": opts, "expected": json.dumps(v, **kwargs)})
        golden["values"].append({"json": json.dumps(v), "repr": repr(v), "str": str(v), "dumps": dumps})
    special = [math.nan, math.inf, -math.inf, {"x": [1.0, math.nan]}]
    golden["non_finite"] = {
        "repr": repr(special),
        "dumps": json.dumps(special),
        "dumps_indent": json.dumps(special, indent=1),
    }
    try:
        json.dumps([math.inf], allow_nan=False)
    except ValueError as e:
        golden["non_finite"]["allow_nan_false_error"] = str(e)

    def parse(fn, s):
        try:
            return fn(s)
        except ValueError:
            return None

    golden["parse_int"] = [{"text": s, "expected": parse(int, s)} for s in INTS]
    golden["parse_float"] = []
    for s in FLOAT_TEXTS:
        v = parse(float, s)
        golden["parse_float"].append({"text": s, "expected": None if v is None else bits(v)})
    golden["strip"] = [{"text": s, "strip": s.strip(), "lstrip": s.lstrip(), "rstrip": s.rstrip()} for s in STRIPS]
    golden["code_point_count"] = []
    for b in COUNTS:
        try:
            golden["code_point_count"].append({"hex": b.hex(), "expected": len(b.decode("utf-8"))})
        except UnicodeDecodeError as e:
            golden["code_point_count"].append({"hex": b.hex(), "expected": None, "error": str(e)})
    golden["truthy"] = [{"json": json.dumps(v), "expected": bool(v)} for v in TRUTHY]
    out = Path(__file__).with_name("golden.json")
    out.write_text(json.dumps(golden, indent=1, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes golden.json: what Python 3.11's json.loads gives for each text below: the repr() of the
value, or the text of the JSONDecodeError with its position (or of another ValueError).

Run with Debian's /usr/bin/python3 from this folder and commit the result; the tests read it and
need no Python. Texts whose value the library keeps differently on purpose (a lone surrogate, an
integer beyond 64 bits) are tested on their own, not here.
"""
import json
import sys
from pathlib import Path

assert sys.version_info[:2] == (3, 11), "golden texts are those of Python 3.11"

CASES = [
    # values
    "0", "-0", "1", "-1", "123456789", "9223372036854775807", "-9223372036854775808",
    "18446744073709551615", "1.5", "-0.0", "0.1", "1e5", "1E5", "1e+5", "1e-5", "2.5e-3",
    "1e400", "-1e400", "1e-400", "123.456e7", "NaN", "Infinity", "-Infinity", "true", "false",
    "null", '""', '"abc"', '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u00e9\\u4e2d"', '"\\ud83d\\ude00"',
    '"caf\u00e9 \u4e2d \U0001f600"', '"\\u0000"', '"\x7f"', "[]", "{}", "[1, 2, [3, {}]]",
    '{"a": 1, "b": [true, null]}', '{"a": 1, "a": 2}', '{"a": 1, "b": 2, "a": 3}',
    ' \t\r\n{ "a" : [ 1 , 2 ] } \n', '{"": 0}', '{"\\u0041": "x", "A": "y"}',
    '[1e2, 1E-2, 0.5, -1.25e+10]', '"\\u0041\\u00"x"', "[NaN, -Infinity]",
    # errors at the start
    "", " ", "\n\n  ", "x", "nul", "nulx", "True", "None", "undefined", "'a'", "-", "-x", "+1",
    ".5", "\ufeff{}", "\u00a0 1", "[-]", "-Inf", "NaNa",
    # extra data
    "1 2", "01", "1.", "1.e5", "1e", "1e+", "-01", "00", "{} {}", "[] x", '"a" "b"', "truex",
    "1\n\n  2", "0x10", "1_000",
    # objects
    "{", "{ ", '{"a"', '{"a" 1}', '{"a":', '{"a": }', '{"a": 1', '{"a": 1 "b": 2}',
    '{"a": 1,}', '{"a": 1, }', "{'a': 1}", "{a: 1}", "{1: 2}", '{"a": 1,', '{,}',
    '{"a": [1, 2}', '{"a":\n  {"b":\n    x}}',
    # arrays
    "[", "[ ", "[1", "[1,", "[1,]", "[1 2]", "[,1]", "[1,,2]", "[1}", '["a" "b"]',
    "[\n1,\n2,\n]", "[[[", "[[]]]",
    # strings
    '"', '"abc', '"abc\\', '"a\nb"', '"a\tb"', '"a\x1fb"', '"a\x00b"', '"\\x41"', '"\\a"',
    '"\\\'"', '"\\u"', '"\\u12"', '"\\u12x4"', '"\\u1234"', '"\\u1234', '"\\uzzzz"',
    '"\\ud83d\\u12"', '"\\ud83d\\uzzzz"', '"\\ud83d\\"', '["\\q"]',
    '{"k\\x": 1}', '"\u00e9\u00e9\\q"', '"\U0001f600\U0001f600" x', "\u4e2d",
    '[1, "\u00e9", \u00e9]', '{"\u00e9": 1, \n "\u4e2d": }',
    # integers past Python's conversion limit (a ValueError, not a JSONDecodeError)
    "1" * 4301, "[-" + "2" * 5000 + "]",
]


def main() -> None:
    out = []
    for text in CASES:
        entry = {"input": text}
        try:
            entry["repr"] = repr(json.loads(text))
        except json.JSONDecodeError as e:
            entry["error"] = str(e)
            entry["msg"] = e.msg
            entry["pos"] = e.pos
            entry["lineno"] = e.lineno
            entry["colno"] = e.colno
        except ValueError as e:
            entry["value_error"] = str(e)
        out.append(entry)
    path = Path(__file__).with_name("golden.json")
    path.write_text(json.dumps(out, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

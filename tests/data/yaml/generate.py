#!/usr/bin/env python3
"""Writes goldens.json: how Debian's python3-yaml (yaml.safe_load) loads a table of documents,
and what the SKILL.md front-matter rules give for a table of files.

Run once after changing the tables: python3 tests/data/yaml/generate.py
The tests replay the committed goldens.json and need no Python.

For every document: the Python type, str() and repr() of the loaded value, or the error class
(with the problem text and its position for the loader's own composer and constructor errors,
and the message for Python's own errors). Sets are kept to one element, since Python orders
the others by hash.
"""
import json
import pathlib
import re

import yaml

DOCUMENTS = [
    # empty streams
    "", "# only a comment\n", "---\n", "...\n",
    # booleans: YAML 1.1 words
    "yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
    "on", "On", "ON", "off", "Off", "OFF", "y", "n", "yEs", "oN",
    # nulls
    "~", "null", "Null", "NULL", "nUll", "key:", "[~, null, ]",
    # integers
    "0", "-0", "+0", "42", "+42", "-42", "1_000", "010", "-010", "0_", "00", "08", "0o10", "0b1010", "-0b1010",
    "0b_", "0x1F", "0x_1f", "-0xff", "0xG", "0x_", "1:30", "-1:30:00", "190:20:30", "1:60", "1:5:7",
    "12345678901234567890123", "-99999999999999999999999999999",
    "0x" + "f" * 40, "0b" + "1" * 100, "0" + "7" * 50,
    "1" * 4300, "1" * 4301, "0x" + "f" * 3600, "0x" + "f" * 3575,
    "1" + ":1" * 50, "1" + ":59" * 2500,
    # floats
    "1.5", "1.", ".5", "-.5", "+1.5", "1.0e+3", "1.0e3", "1e3", "6.8523015e+5", "685.230_15e+03",
    "190:20:30.15", "-1:30.5", "1_2.3_4", "0.", "-0.0", ".inf", "-.inf", "+.Inf", ".INF", ".nan", ".NaN",
    ".NAN", "-.nan", "1.5e-10", "123456789012345678.0", "0.1", "1" + ":0" * 172 + ".5", "1" + ":0" * 173 + ".5",
    "1" + ":0" * 174 + ".5", "1" + ":0" * 180 + ".5",
    # timestamps
    "2001-12-14", "2002-02-28", "2000-02-29", "1900-02-29", "2001-02-30", "2001-13-01", "0000-01-01",
    "2001-1-1", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z",
    "2001-12-15 2:59:43.10", "2001-12-14 21:59:43", "2001-12-14 21:59:00", "2001-12-14 21:00:00",
    "2001-12-14 21:59:43.1234567", "2001-12-14T21:59:43+00:00", "2001-12-14T21:59:43-00:30",
    "2001-12-14T21:59:43+05:30", "2001-12-14T21:59:43+14", "2001-12-14T21:59:43 +24", "2001-12-14T25:00:00",
    "2001-12-14T23:60:00", "2001-12-14T23:59:60", "2001-12-14T21:59:43.000000", "2001-12-14 21:59:43.",
    # strings
    "plain text", "'yes'", '"42"', "'~'", "\"\\x01\\t\\u00e9\\U0001F600\"", "'it''s'", "\"a\\\"b\"",
    "caf\u00e9", "\u00a0x", "x\u2028y", "\"\\x85\"", "\"\\0\"", "|\n  line one\n  line two\n", ">\n  folded\n  text\n",
    "|-\n  kept\n", ">+\n  kept\n\n", "first\n  second\n", "\"multi\n  line\"", "a: b: c", "-", "- a\n- b\n",
    "<<", "=", "! 42", "! yes", "!!str 42", "!!str", "!<tag:yaml.org,2002:str> 42", "%TAG !e! tag:yaml.org,2002:\n--- !e!int 7",
    "!!int '42'", "!!int ' 42 '", "!!int ''", "!!int '-'", "!!int '0b'", "!!int '08'", "!!int '1::2'",
    "!!float '1'", "!!float ''", "!!float 'x'", "!!float '1:x'", "!!bool yes", "!!bool maybe", "!!null text",
    "!!null [a]", "!!str [a]", "!!seq abc", "!!map abc", "!!timestamp foo", "!!timestamp 2001-1-1",
    "!!timestamp {=: 2001-01-01}", "!!str {=: value}", "!!int {=: '42'}", "!!str {a: 1}",
    "!!binary aGVsbG8=", "!!binary |\n  aGVs\n  bG8=\n", "!!binary a", "!!binary ab", "!!binary abc=",
    "!!binary 'ab=='", "!!binary 'ab==cd'", "!!binary '@@aGk='", "!!binary caf\u00e9", "!!binary caf\u00e9\u00e9",
    "!!binary ''", "!!binary AAEC/w==",
    "!!set {a}", "!!set {}", "!!set [a]", "!!omap [a: 1, b: 2]", "!!omap {a: 1}", "!!omap [a]",
    "!!omap [{a: 1, b: 2}]", "!!pairs [a: 1, a: 2]", "!!pairs []",
    "!foo bar", "!!python/object:os.system ls", "!!python/name:os.system", "!!merge x", "!!value x",
    # collections
    "[1, 2, [3, [4]]]", "{a: 1, b: [x, y], c: {d: e}}", "a: 1\nb:\n  - x\n  - y\n", "[]", "{}", "[[]]",
    "a: 1\na: 2\n", "{1: a, 1.0: b, true: c}", "{0: a, false: b, 0.0: c, -0.0: d}", "{1.5: a, 1.5: b}",
    "{.nan: a, .nan: b}", "{~: a, null: b}", "{2001-12-14: a, 2001-12-14: b}",
    "{2001-12-14 00:00:00Z: a, 2001-12-13 19:00:00 -5: b}", "{2001-12-14 00:00:00: a, 2001-12-14 00:00:00Z: b}",
    "{[a]: b}", "{{a: b}: c}", "{!!set {a}: b}", "{!!binary aGk=: b, !!binary aGk=: c}", "{x: 1, 'x': 2}",
    "{0x10: a, 16: b, 0o20: c, 020: d}", "{1:30: a, 90: b}",
    "a: &x [1, 2]\nb: *x\n", "a: &x 1\nb: *x\nc: *x\n", "&a [*a]", "&a {x: *a}", "&a [1, &b [*a, *b]]",
    "a: *missing", "a: &x 1\nb: &x 2\n", "{&k key: 1, *k : 2}", "&a {*a : 1}",
    "base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  y: 3\n",
    "a: &a {x: 1}\nb: &b {x: 2, y: 2}\nc:\n  <<: [*a, *b]\n",
    "a: &a {x: 1}\nb:\n  <<: *a\n  <<: {x: 5, z: 6}\n",
    "a: {<<: 1}", "a: {<<: [1]}", "a: {<<: [{x: 1}, [2]]}", "&a {<<: *a, x: 1}",
    "a: &a {x: 1, <<: {y: 2}}\nb: {<<: *a}\n", "a: {=: 1, b: 2}",
    # errors of the scanner and parser
    "a: 'unclosed", "a: \"unclosed", "[1, 2", "{a: 1", "a:\n\t- b\n", "a: b\n c: d\n", "- a\nb: c\n",
    "key: value: other", "? a\n? a\n", "a: [1, 2]]", "@foo", "`foo", "a: *", "a: &", "!<>", "%YAML 2.0\n--- a",
    "%YAML 1.1\n--- a", "a\n--- b\n", "--- a\n--- b\n", "a: 1\n...\nb: 2\n", "--- a\n...\n",
    "a\u0007b", "a\x00b", "\ufeffa: 1", "a: \ufeffb",
    # deep nesting
    "[" * 100 + "]" * 100, "{a: " * 100 + "x" + "}" * 100,
]

FRONTMATTER_FILES = [
    b"---\nname: pdf-tools\n---\nbody\n",
    b"---\nname: pdf-tools\ndescription: Tools.\n---\n",
    b"---\r\nname: pdf-tools\r\n---\r\n",
    b"\xef\xbb\xbf---\nname: pdf-tools\n---\n",
    b"\n---\nname: pdf-tools\n---\n",
    b"---\n---\n",
    b"---\n---\nname: pdf-tools\n---\n",
    b"---\n\n---\n",
    b"---\nname: pdf-tools\n----\n",
    b"---\nname: pdf-tools\n--- trailing text\n",
    b"---\nname: pdf-tools\n---",
    b"---\nname: pdf-tools\n",
    b"---\nname: a\n---b: c\n---\n",
    b"--\nname: pdf-tools\n--\n",
    b"---\ndescription: no name\n---\n",
    b"---\nname:\n---\n",
    b"---\nname: null\n---\n",
    b"---\nname: ''\n---\n",
    b"---\nname: '   '\n---\n",
    b"---\nname: \"\\t\\n\"\n---\n",
    b"---\nname: ' pdf-tools'\n---\n",
    b"---\nname: 'pdf-tools '\n---\n",
    b"---\nname: 42\n---\n",
    b"---\nname: true\n---\n",
    b"---\nname: yes\n---\n",
    b"---\nname: off\n---\n",
    b"---\nname: 010\n---\n",
    b"---\nname: 0x1F\n---\n",
    b"---\nname: 1:30\n---\n",
    b"---\nname: 1_000\n---\n",
    b"---\nname: -1\n---\n",
    b"---\nname: 12345678901234567890123456789\n---\n",
    b"---\nname: 1.5\n---\n",
    b"---\nname: .inf\n---\n",
    b"---\nname: -.inf\n---\n",
    b"---\nname: .nan\n---\n",
    b"---\nname: 2001-12-14\n---\n",
    b"---\nname: 2001-12-14 21:59:43.10 -5\n---\n",
    b"---\nname: 2001-02-30\n---\n",
    b"---\nname: !!binary aGk=\n---\n",
    b"---\nname: [a, b]\n---\n",
    b"---\nname: {a: 1}\n---\n",
    b"---\nname: !!set {a}\n---\n",
    b"---\nname: !!omap [a: 1]\n---\n",
    b"---\nname: &a [*a]\n---\n",
    b"---\nname: a\n" + b"x: " + b"1" * 4301 + b"\n---\n",
    b"---\nname: 0x" + b"f" * 3600 + b"\n---\n",
    b"---\nname: a\n---\n",
    b"---\nname: " + b"a" * 64 + b"\n---\n",
    b"---\nname: " + b"a" * 65 + b"\n---\n",
    b"---\nname: " + b"b-" * 31 + b"c1\n---\n",
    b"---\nname: Pdf-tools\n---\n",
    b"---\nname: pdf_tools\n---\n",
    b"---\nname: pdf--tools\n---\n",
    b"---\nname: -pdf-tools\n---\n",
    b"---\nname: pdf-tools-\n---\n",
    b"---\nname: pdf tools\n---\n",
    b"---\nname: caf\xc3\xa9\n---\n",
    b"---\nname: \"it's\"\n---\n",
    b"---\nname: |\n  pdf-tools\n---\n",
    b"---\nname: |-\n  pdf-tools\n---\n",
    b"---\nname: >\n  pdf-tools\n---\n",
    b"---\nname: 'pdf-tools\n\n  '\n---\n",
    b"---\n- name: pdf-tools\n---\n",
    b"---\njust a string\n---\n",
    b"---\n42\n---\n",
    b"---\n# only a comment\n---\n",
    b"---\nname: [unclosed\n---\n",
    b"---\nname: \"x\x07\"\n---\n",
    b"---\nname: !!python/object:os.system ls\n---\n",
    b"---\nName: pdf-tools\n---\n",
    b"---\n1: x\nname: pdf-tools\n---\n",
    b"---\nname: one\nname: two\n---\n",
    b"---\nbase: &b {name: merged}\n<<: *b\n---\n",
    b"---\nname: \xff\n---\n",
    b"\xc3\x28",
    b"---\nname: pdf-tools\n---\n\xff body is read too\n",
]


def error_entry(error):
    entry = {"error": type(error).__name__}
    if isinstance(error, (yaml.composer.ComposerError, yaml.constructor.ConstructorError)):
        entry["problem"] = error.problem
        if error.problem_mark is not None:
            entry["line"] = error.problem_mark.line
            entry["column"] = error.problem_mark.column
    elif not isinstance(error, yaml.YAMLError):
        entry["message"] = str(error)
    return entry


def load_entry(text):
    try:
        value = yaml.safe_load(text)
    except RecursionError:
        return {"error": "RecursionError"}
    except Exception as error:  # the kind of every failure is part of the golden
        return error_entry(error)
    entry = {"type": type(value).__name__}
    for name, render in (("str", str), ("repr", repr)):
        try:
            entry[name] = render(value)
        except Exception as error:
            entry[name + "_error"] = {"error": type(error).__name__, "message": str(error)}
    return entry


SKILL_NAME_PATTERN = re.compile(r"^(?=.{1,64}$)(?!.*--)[a-z0-9]+(?:-[a-z0-9]+)*$")


def extract_frontmatter(text):
    if not text.startswith("---\n"):
        return None
    end = text.find("\n---", 4)
    if end == -1:
        return None
    return text[4:end]


def skill_name_entry(data):
    """The front-matter rules, step by step, with PyYAML doing the loading."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return {"error": "format", "cause": "UnicodeError"}
    content = extract_frontmatter(text)
    if content is None:
        return {"error": "format"}
    try:
        loaded = yaml.safe_load(content)
    except yaml.YAMLError as error:
        return {"error": "format", "cause": type(error).__name__}
    except Exception as error:
        return {"error": type(error).__name__, "message": str(error)}
    if not isinstance(loaded, dict):
        return {"error": "format"}
    value = loaded.get("name")
    if value is None or (isinstance(value, str) and not value.strip()):
        return {"error": "format"}
    try:
        candidate = value if isinstance(value, str) else str(value)
    except Exception as error:
        return {"error": type(error).__name__, "message": str(error)}
    if SKILL_NAME_PATTERN.fullmatch(candidate):
        return {"name": candidate}
    return {"error": "name", "message": f"Invalid skill name {candidate!r}. Use 1 to 64 lowercase letters, digits, "
                                        "and single hyphens, without a leading or trailing hyphen, and retry."}


def file_entry(data):
    try:
        return {"text": data.decode("utf-8")}
    except UnicodeDecodeError:
        return {"hex": data.hex()}


def main():
    out = {
        "generator": f"PyYAML {yaml.__version__} (yaml.safe_load)",
        "documents": [dict(yaml=text, **load_entry(text)) for text in DOCUMENTS],
        "frontmatter": [dict(file_entry(data), **skill_name_entry(data)) for data in FRONTMATTER_FILES],
    }
    path = pathlib.Path(__file__).with_name("goldens.json")
    path.write_text(json.dumps(out, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

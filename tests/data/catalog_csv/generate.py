#!/usr/bin/python3
"""Writes goldens.json: the records that pandas' read_csv at its default settings followed by
to_dict("records") gives for each CSV text below, or the error it raises.

Run with Debian's /usr/bin/python3 and python3-pandas 1.5.3 (with python3-numpy) from this folder
and commit the result; the tests read it and need no Python. Hosts run pandas 2.x, whose default
missing-value texts add "None": PANDAS2_EXTRA_NA patches that in by hand (marked below), so the
goldens are those of pandas 2.x.

With --bench it also times read_csv(...).to_dict("records") on the benchmark's file (the same
10,000 rows the C++ benchmark builds) and prints MB/s.
"""
import io
import json
import math
import sys
import time

import pandas as pd

assert pd.__version__.startswith("1.5."), "goldens are generated with Debian's pandas 1.5"

# PATCH (pandas 2.x): "None" joined the default missing-value texts in pandas 2.0.
PANDAS2_EXTRA_NA = ["None"]

NA_TEXTS = ["", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
            "<NA>", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null", "None"]

CASES = [
    # column types
    ("ints", "a,b\n1,2\n3,4\n"),
    ("floats", "a,b\n1.5,2\n3,4.25\n"),
    ("int_with_na", "a,b\n1,\n2,3\n"),
    ("bools", "a,b\nTrue,false\nTRUE,FALSE\ntrue,False\n"),
    ("bool_with_na", "a,b\nTrue,1\n,2\nfalse,3\n"),
    ("bool_other_spellings", "a,b,c\nyes,TrUe,1\nno,False,0\n"),
    ("bool_and_int", "a\nTrue\n1\n"),
    ("int_and_text", "a\n1\nx\n"),
    ("int_float_text_na", "a,b\n1,x\n,y\n2.5,z\n"),
    ("all_na_column", "a,b\n,1\n,2\n"),
    ("float_forms", "a\n1e5\n.5\n5.\n-1.5E-3\n+2\n1E+2\n"),
    ("infinities", "a\ninf\n-Infinity\n1\n+inf\nINF\n"),
    ("not_floats", "a\n1e\n1.2.3\n"),
    ("hex_and_underscore", "a,b\n0x10,1_000\n"),
    ("leading_zeros_and_sign", "a,b\n007,+5\n-3,-0\n"),
    ("two_signs", "a,b\n+-5,1\n--5,2\n"),
    ("blanks_around_numbers", "a,b,c\n 5 , 1.5 ,  x  \n6,2,y\n"),
    ("numeric_names", "name,v\n5,a\n5.0,b\n"),
    ("int_names", "name,v\n5,a\n6,b\n"),
    ("negative_zero_float", "a\n-0.0\n1\n"),
    # integers beyond 64 bits: unsigned where they fit, else text, never floats that merge
    ("uint64_names", "name,v\n18446744073709551615,1\n9223372036854775808,2\n1,3\n"),
    ("uint64_signs_blanks_zeros", "a\n+18446744073709551615\n 18446744073709551614 \n018446744073709551613\n"),
    ("int64_bounds", "a\n9223372036854775807\n-9223372036854775808\n"),
    ("beyond_uint64_names", "name,v\n18446744073709551616,a\n18446744073709551617,b\n"),
    ("beyond_uint64_after_small", "name,v\n1,a\n 18446744073709551617 ,b\n"),
    ("beyond_int64_negative", "a\n-9223372036854775809\n1\n"),
    ("negative_and_uint64", "a\n-1\n9223372036854775808\n"),
    ("uint64_and_negative", "a\n18446744073709551615\n-1\n"),
    ("beyond_uint64_with_na", "a,b\n18446744073709551616,1\n,2\n18446744073709551617,3\n"),
    ("na_before_beyond_uint64", "a,b\n,1\n18446744073709551616,2\n18446744073709551617,3\n"),
    ("uint64_with_na", "a,b\n,1\n18446744073709551615,2\nNA,3\n"),
    ("beyond_uint64_then_float", "a\n18446744073709551616\n1.5\n"),
    ("beyond_uint64_then_text", "a\n18446744073709551616\nTrue\n"),
    # missing values
    ("na_texts", "a,b\n" + "".join(f"\"{na}\",{i}\n" for i, na in enumerate(NA_TEXTS)) + "keep,99\n"),
    ("near_na_texts", "a\n NA\nna\nNa\nNAN\nnan \nNONE\nnone\n"),
    ("none_alone", "a,b\nNone,1\nx,2\n"),
    ("none_in_numbers", "a\n1\nNone\n"),
    ("quoted_empty", "a,b\n\"\",1\nx,2\n"),
    # quoting and line ends
    ("quoting", "a,b\n\"x, \"\"y\"\"\",2\n\"multi\nline\",3\n"),
    ("quoted_numbers", "a\n\"5\"\n\"6\"\n"),
    ("quote_mid_field", "a\nab\"c\"d\n"),
    ("after_closing_quote", "a\n\"ab\"cd\n"),
    ("crlf_inside_quotes", "a\n\"x\r\ny\"\n"),
    ("quoted_header", "\"a,b\",c\n1,2\n"),
    ("crlf", "a,b\r\n1,x\r\n2,y\r\n"),
    ("cr", "a,b\r1,x\r2,y\r"),
    ("no_trailing_newline", "a,b\n1,x"),
    ("bom", "\ufeffa,b\n1,2\n"),
    ("unicode", "name,text\nqa,h\u00e9llo \u4e2d \U0001f600\n"),
    ("tab_in_text", "a\nx\ty\n"),
    ("json_cell", "name,config\nqa,\"{\"\"retry_config\"\": {\"\"max_retries\"\": 3}}\"\n"),
    ("unterminated_quote", "a\n\"abc\n"),
    # lines and headers
    ("blank_lines", "a,b\n\n1,2\n\n\n3,4\n\n"),
    ("whitespace_line", "a,b\n1,2\n   \n3,4\n"),
    ("leading_blank_lines", "\n\na,b\n1,2\n"),
    ("duplicate_headers", "a,a,a.1,a\n1,2,3,4\n"),
    ("empty_headers", "a,,c,\n1,2,3,4\n"),
    ("header_na_text", "NA,b\n1,2\n"),
    ("header_only", "a,b\n"),
    ("header_only_no_newline", "a,b"),
    ("empty_file", ""),
    ("only_blank_lines", "\n\n"),
    ("trailing_comma", "a,b,\n1,2,\n"),
    # field counts
    ("short_row", "a,b,c\n1,2\n3,4,5\n"),
    ("first_row_short", "a,b,c\n1\n2,3,4\n"),
    ("long_row", "a,b\n1,2\n3,4,5\n"),
    ("long_row_after_blank_line", "a,b\n1,2\n\n3,4,5\n"),
    ("long_row_after_multiline", "a,b\n\"x\ny\",2\n3,4,5\n"),
    ("long_row_after_short", "a,b,c\n1,2,3\n4\n5,6\n"),
    ("implicit_index", "a,b\n1,2,3\n4,5,6\n"),
    ("implicit_index_two", "a\n1,2,3\n4,5,6\n"),
    ("implicit_index_then_long", "a,b\n1,2,3\n4,5,6,7\n"),
]


def encode(value):
    # Tagged, so that int/float/bool/NaN survive JSON unchanged.
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, int):
        return ["int", value]
    if isinstance(value, float):
        if math.isnan(value):
            return ["nan"]
        return ["float", repr(value)]
    if isinstance(value, str):
        return ["str", value]
    raise TypeError(f"unexpected cell {value!r} of type {type(value).__name__}")


def read(text):
    frame = pd.read_csv(io.BytesIO(text.encode("utf-8")), na_values=PANDAS2_EXTRA_NA)
    return frame.to_dict("records")


def main() -> None:
    out = []
    for name, text in CASES:
        entry = {"name": name, "csv": text}
        try:
            records = read(text)
            entry["records"] = [[[str(k), encode(v)] for k, v in record.items()] for record in records]
        except Exception as e:  # noqa: BLE001 - every failure is part of the golden
            entry["error"] = {"type": f"{type(e).__module__}.{type(e).__name__}", "message": str(e)}
        out.append(entry)
    with open("goldens.json", "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")


def bench_row(i):
    # The C++ benchmark (bench/catalog_csv_bench.cpp) builds the same rows.
    return (f"inv{i},openai/gpt-{i % 5},env:KEY_{i % 3},"
            f"\"{{\"\"retry_config\"\": {{\"\"max_retries\"\": {i % 4}}}, \"\"thinking\"\": {{\"\"enabled\"\": true}}}}\","
            f"You are assistant number {i} answering questions about topic {i % 17}.,"
            f"\"Question: {{question}} (row {i}, please answer briefly, with care)\",{{}},\n")


def bench() -> None:
    text = ("name,model_id,credentials,config,system_template,user_template,prompt_builder_kwargs,"
            "prompt_builder_name\n" + "".join(bench_row(i) for i in range(10000)))
    data = text.encode("utf-8")
    best = math.inf
    for _ in range(10):
        start = time.perf_counter()
        pd.read_csv(io.BytesIO(data), na_values=PANDAS2_EXTRA_NA).to_dict("records")
        best = min(best, time.perf_counter() - start)
    print(f"pandas read_csv + to_dict: {len(data)} bytes, best {best * 1e3:.2f} ms, {len(data) / best / 1e6:.1f} MB/s")


if __name__ == "__main__":
    if "--bench" in sys.argv:
        bench()
    else:
        main()

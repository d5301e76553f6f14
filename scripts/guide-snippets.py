#!/usr/bin/env python3
"""Builds the C++ snippets of docs/USER_GUIDE.md, from the guide's own text, against an installed
package, so that what a newcomer copies compiles and links as written.

  scripts/guide-snippets.py PREFIX [--guide docs/USER_GUIDE.md] [--jobs N] [--keep DIR]
  scripts/guide-snippets.py --headers include build/generated/include   # while editing the guide:
                            # compiles only (no link), against a build tree's headers

The fence's info string says what a snippet is:
  ```cpp                a complete unit, compiled as it stands (linked when it has a `main`)
  ```cpp fragment       statements that continue `main` of the guide's first complete program
                        that makes an `invoker` (the one in "Running a call"): its includes and
                        using-declarations come first, then its `main` up to the `invoker`; the
                        snippet's own includes are lifted to the top of the unit
  ```cpp declarations   file-scope code (functions, coroutines, types) after that program's
                        includes; a fragment right below it (nothing but blank lines between)
                        continues it and is compiled in the same unit
Other languages (sh, cmake, csv) are not built. Every unit is compiled with `#line` directives,
so a failure names the guide's line. The fragments and declarations are linked into one program
(never run: their calls would go to the providers), each complete program into its own.
"""
import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)\s*(.*)$")


def snippets(guide_path):
    """(first line number, language, kind, lines, adjacent to the block before) of each fenced block."""
    with open(guide_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, i, last_end, last_language = [], 0, None, None
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m and m.group(1):
            language, kind = m.group(1), m.group(2).strip()
            # Only blank lines since the block before: this one reads as its continuation.
            adjacent = (last_end is not None and last_language == language
                        and all(not line.strip() for line in lines[last_end + 1:i]))
            start, body = i + 2, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append((start, language, kind, body, adjacent))
            last_end, last_language = i, language
        i += 1
    return blocks


def split_base(start, body):
    """The first complete program: (file-scope lines, main-body lines up to its `invoker`)."""
    main_at = next(i for i, line in enumerate(body) if re.match(r"\s*int main\(", line))
    head = body[:main_at]
    rest = body[main_at + 1:]
    made = next(i for i, line in enumerate(rest) if re.search(r"\bauto invoker\s*=", line))
    return (start, head), (start + main_at + 1, rest[:made + 1])


def line_directive(number, guide):
    return f'#line {number} "{guide}"'


def numbered(start, lines, guide, keep=lambda line: True):
    return [line_directive(start, guide)] + [line if keep(line) else "" for line in lines]


def is_include(line):
    return line.lstrip().startswith("#include")


def includes_of(start, body):
    """The snippet's #include lines with their numbers in the guide."""
    return [(start + n, line) for n, line in enumerate(body) if is_include(line)]


def lifted(includes, guide):
    """Includes moved to the top of a unit, each still naming its line of the guide."""
    unit = []
    for number, line in includes:
        unit += [line_directive(number, guide), line]
    return unit


def fragment_unit(index, start, body, base, guide, declarations=None):
    (head_start, head), (main_start, main_head) = base
    includes = includes_of(start, body)
    if declarations:
        decl_start, decl_body = declarations
        includes = includes_of(decl_start, decl_body) + includes
    unit = lifted(includes, guide)
    unit += numbered(head_start, head, guide)
    if declarations:
        unit += numbered(decl_start, decl_body, guide, keep=lambda line: not is_include(line))
    unit.append(f"void zintra_guide_snippet_{index}() {{")
    unit += numbered(main_start, main_head, guide)
    unit.append("  {")
    unit += numbered(start, body, guide, keep=lambda line: not is_include(line))
    unit.append("  }")
    unit.append("}")
    return unit


def declarations_unit(start, body, base, guide):
    (head_start, head), _ = base
    unit = lifted(includes_of(start, body), guide)
    unit += numbered(head_start, head, guide)
    unit += numbered(start, body, guide, keep=lambda line: not is_include(line))
    return unit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("prefix", nargs="?", help="the install prefix of the package")
    parser.add_argument("--headers", nargs="+", help="compile only, against these include folders")
    parser.add_argument("--guide", default="docs/USER_GUIDE.md")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--keep", help="write the units into this folder and keep them")
    parser.add_argument("--cxx", default=os.environ.get("CXX", "c++"))
    args = parser.parse_args()

    guide = os.path.relpath(args.guide)
    blocks = [b for b in snippets(args.guide) if b[1] == "cpp"]
    kinds = {"", "fragment", "declarations"}
    for start, _, kind, _, _ in blocks:
        if kind not in kinds:
            sys.exit(f"{guide}:{start - 1}: unknown snippet kind '{kind}' (one of: cpp, cpp fragment, cpp declarations)")
    complete = [b for b in blocks if b[2] == ""]
    base_block = next((b for b in complete if any(re.match(r"\s*int main\(", line) for line in b[3])
                       and any(re.search(r"\bauto invoker\s*=", line) for line in b[3])), None)
    if base_block is None:
        sys.exit(f"{guide}: no complete program making an `invoker` for the fragments to continue")
    base = split_base(base_block[0], base_block[3])

    if args.headers:
        cflags, libs = [f"-I{folder}" for folder in args.headers] + ["-fsyntax-only"], None
    elif args.prefix:
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(args.prefix, "lib", "pkgconfig"))
        flags = subprocess.run(["pkg-config", "--static", "--cflags", "--libs", "zintra_ridizirad-all"], env=env,
                               check=True, capture_output=True, text=True).stdout.split()
        cflags = [f for f in flags if f.startswith(("-I", "-D", "-std", "-pthread"))]
        libs = [f for f in flags if f not in cflags or f == "-pthread"]
    else:
        parser.error("give the install prefix, or --headers")

    work = args.keep or tempfile.mkdtemp(prefix="guide-snippets-")
    os.makedirs(work, exist_ok=True)
    units, linked_alone, together, paths = [], [], [], {}
    for index, (start, _, kind, body, adjacent) in enumerate(blocks):
        name = os.path.join(work, f"snippet_{index:02d}_line_{start}.cpp")
        before = blocks[index - 1] if index > 0 else None
        continued = adjacent and before is not None and before[2] == "declarations"
        followed = index + 1 < len(blocks) and blocks[index + 1][2] == "fragment" and blocks[index + 1][4]
        if kind == "fragment":
            text = fragment_unit(index, start, body, base, guide, (before[0], before[3]) if continued else None)
            together.append(index)
        elif kind == "declarations" and followed:
            continue  # compiled within the fragment that continues it
        elif kind == "declarations":
            text = declarations_unit(start, body, base, guide)
            together.append(index)
        else:
            text = numbered(start, body, guide)
            if any(re.match(r"\s*int main\(", line) for line in body):
                linked_alone.append(index)
        with open(name, "w", encoding="utf-8") as f:
            f.write("\n".join(text) + "\n")
        units.append((index, start, name))
        paths[index] = name

    def compile_unit(unit):
        index, start, name = unit
        cmd = [args.cxx, "-std=c++20", "-O0", "-c", name, "-o", name + ".o"] + cflags
        done = subprocess.run(cmd, capture_output=True, text=True)
        return index, start, done

    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for index, start, done in pool.map(compile_unit, units):
            if done.returncode != 0:
                failed = True
                print(f"guide-snippets: the snippet at {guide}:{start} does not compile:", file=sys.stderr)
                print("\n".join(done.stderr.splitlines()[:40]), file=sys.stderr)
    if failed:
        sys.exit(1)
    if libs is None:
        print(f"guide-snippets: {len(units)} snippets of {guide} compile")
        if not args.keep:
            subprocess.run(["rm", "-rf", work])
        return

    def link(objects, output, extra=()):
        cmd = [args.cxx, "-o", output] + list(extra) + objects + libs
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"guide-snippets: {output} does not link:", file=sys.stderr)
            print("\n".join(done.stderr.splitlines()[:40]), file=sys.stderr)
            return False
        return True

    ok = True
    for index in linked_alone:
        ok &= link([paths[index] + ".o"], os.path.join(work, f"program_{index:02d}"))
    if together:
        driver = os.path.join(work, "fragments_main.cpp")
        with open(driver, "w", encoding="utf-8") as f:
            fragments = [i for i in together if blocks[i][2] == "fragment"]
            f.writelines(f"void zintra_guide_snippet_{i}();\n" for i in fragments)
            # Referenced so that the linker resolves every call of every fragment; never run.
            f.write("int main(int argc, char**) {\n  if (argc > 1000) {\n")
            f.writelines(f"    zintra_guide_snippet_{i}();\n" for i in fragments)
            f.write("  }\n}\n")
        done = subprocess.run([args.cxx, "-std=c++20", "-c", driver, "-o", driver + ".o"], capture_output=True,
                              text=True)
        if done.returncode != 0:
            sys.exit(done.stderr)
        ok &= link([paths[i] + ".o" for i in together] + [driver + ".o"], os.path.join(work, "fragments"))
    if not ok:
        sys.exit(1)
    print(f"guide-snippets: {len(units)} snippets of {guide} compile and link "
          f"({len(together)} fragments and declarations, {len(linked_alone)} programs)")
    if not args.keep:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Finds public coroutines that take a parameter a stored task could outlive.

Every public `Task<T>` is lazy: its body runs when the task is first awaited or spawned, which may
be long after the call that made it. A parameter taken by reference or as a view (`const X&`,
`X&&`, `std::string_view`, `std::span`, `const char*`) then refers to whatever the caller passed,
and a temporary argument is destroyed at the end of the caller's full expression:

    auto pending = streamer.handle(RealtimeEvent::output_text("x"));  // the event dies here
    co_await std::move(pending);                                      // the body reads it

So coroutines reachable by a user take such parameters by value (moved into the frame). This
check reads every header under the given folders, finds each declaration returning `Task<...>`
or `boost::asio::awaitable<...>`, and reports parameters of those kinds. The exceptions (a
referent the object owns, or one the header documents must outlive the task) are listed with
their reasons in scripts/coroutine-params-allowed.txt, one `path:function:parameter` a line (shell
wildcards allowed, for an override in every provider's header); an
entry that no longer matches anything is reported too, so the list stays true.

Usage: coroutine-params.py ROOT   (ROOT holds include/ and scripts/)
"""
import fnmatch
import re
import sys
from pathlib import Path

RETURN = re.compile(r"\b(?:Task|(?:boost::)?(?:asio::)?awaitable)\s*<")
NAME = re.compile(r"\s*((?:[A-Za-z_]\w*\s*::\s*)*(?:operator\s*\(\s*\)|operator\W+?|[A-Za-z_]\w*))\s*\(")


def strip_comments_and_strings(text: str) -> str:
    """Blanks comments and literals, keeping line breaks so positions map to lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text: str, i: int, open_: str, close: str) -> int:
    """Index just past the bracket closing the one at text[i]."""
    depth = 0
    pairs = {"(": ")", "<": ">", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(text)):
        ch = text[j]
        if ch in "([{" or (ch == "<" and open_ == "<"):
            stack.append(ch)
        elif ch in ")]}" or (ch == ">" and open_ == "<"):
            if stack and pairs[stack[-1]] == ch:
                stack.pop()
            if not stack:
                return j + 1
        depth = len(stack)
    return len(text)


def split_top_level(params: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for j, ch in enumerate(params):
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(params[start:j])
            start = j + 1
    parts.append(params[start:])
    return [" ".join(p.split()) for p in parts if p.strip()]


def top_level(param: str) -> str:
    """The parameter's declaration without its default and without template arguments: what
    `std::function<void(const X&)> f` holds is a value, whatever its arguments are."""
    decl = param.split("=", 1)[0]
    out, depth = [], 0
    for ch in decl:
        if ch == "<":
            depth += 1
            if depth == 1:
                out.append(ch)
        elif ch == ">":
            depth -= 1
            if depth == 0:
                out.append(ch)
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip()


def risky(param: str) -> bool:
    decl = top_level(param)
    if re.search(r"\bstd::(?:basic_)?string_view\b|\bstd::span\s*<|\bstring_view\b", decl):
        return True
    if re.search(r"\bconst\s+char\s*\*|\bchar\s+const\s*\*", decl):
        return True
    if "&&" in decl:
        return True
    # `const X&` binds a temporary. A reference to non-const (`X& state`) cannot: it is state the
    # caller owns and awaits in place (an output being filled, a stream being read), a contract
    # the function's name and comment state.
    return "&" in decl and re.search(r"\bconst\b", decl) is not None


def in_place_state(param: str) -> bool:
    decl = top_level(param)
    return re.search(r"[^&]&(?!&)", decl) is not None and re.search(r"\bconst\b", decl) is None


def param_name(param: str) -> str:
    decl = param.split("=", 1)[0].strip()
    m = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?$", decl)
    return m.group(1) if m else decl


def access_map(text: str):
    """(position, reachable) checkpoints: is code at that position callable from a user's code?

    Private members and `detail` namespaces are not; public and protected members (a user's
    subclass calls and overrides those) and free functions are."""
    points = [(0, True)]
    stack = []  # per open brace: [kind, access]
    token = re.compile(r"\{|\}|\b(public|protected|private)\s*:(?!:)")
    for m in token.finditer(text):
        if m.group(0) == "{":
            head = text[max(0, m.start() - 300):m.start()]
            head = head[max(head.rfind(";"), head.rfind("}"), head.rfind("{")) + 1:]
            if re.search(r"\bnamespace\s+(?:\w+::)*(?:detail|internal)\b", head) or \
               re.search(r"\bnamespace\s*$", head):
                stack.append(["hidden", False])
            elif re.search(r"\bnamespace\b", head):
                stack.append(["namespace", True])
            elif re.search(r"\b(class|struct|union)\b[^()=<>]*$", head):
                # The last keyword names the class: `template <class T> struct X {` is a struct.
                kind = re.search(r"\b(class|struct|union)\b[^()=<>]*$", head).group(1)
                stack.append([kind, kind != "class"])
            else:
                stack.append(["block", None])
        elif m.group(0) == "}":
            if stack:
                stack.pop()
        else:
            if stack and stack[-1][0] in ("class", "struct", "union"):
                stack[-1][1] = m.group(1) != "private"
        reachable = True
        for kind, access in stack:
            if access is False:
                reachable = False
        points.append((m.end(), reachable))
    return points


def reachable_at(points, pos: int) -> bool:
    import bisect
    i = bisect.bisect_right([p for p, _ in points], pos) - 1
    return points[i][1]


def scan(path: Path, root: Path):
    text = strip_comments_and_strings(path.read_text())
    points = access_map(text)
    for m in RETURN.finditer(text):
        # Skip uses that are not a return type: template arguments, casts, aliases.
        before = text[max(0, m.start() - 40):m.start()]
        if re.search(r"(?:using\s+\w+\s*=|[<,(]|->|\bco_await|\breturn)\s*(?:static\s+|virtual\s+|inline\s+|friend\s+|constexpr\s+)*$", before):
            # `-> Task<T>` is a trailing return type: still a declaration, handled below.
            if not re.search(r"->\s*$", before):
                continue
        end = matching(text, m.end() - 1, "<", ">")
        nm = NAME.match(text, end)
        if not nm:
            # A trailing return type: find the parameter list before the arrow.
            if re.search(r"->\s*$", before):
                arrow = text.rfind("->", 0, m.start())
                close = text.rfind(")", 0, arrow)
                depth, k = 0, close
                while k >= 0:
                    if text[k] == ")":
                        depth += 1
                    elif text[k] == "(":
                        depth -= 1
                        if depth == 0:
                            break
                    k -= 1
                head = re.search(r"((?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_]\w*|\])\s*$", text[:k])
                if not head:
                    continue
                name = head.group(1)
                params = text[k + 1:close]
            else:
                continue
        else:
            name = re.sub(r"\s+", "", nm.group(1))
            open_ = nm.end() - 1
            close = matching(text, open_, "(", ")")
            params = text[open_ + 1:close - 1]
        if not reachable_at(points, m.start()):
            continue
        line = text.count("\n", 0, m.start()) + 1
        parts = split_top_level(params)
        # A coroutine that fills state of its caller's (`LMOutput& output`, a stream being read) is
        # awaited in place by that caller, whose frame holds the other arguments too: its header
        # says so, and storing its task is no use. The rule is for coroutines a caller may store.
        if any(in_place_state(p) for p in parts):
            continue
        for p in parts:
            if risky(p):
                yield (str(path.relative_to(root)), line, name.split("::")[-1], param_name(p), p)


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    allowed_file = root / "scripts" / "coroutine-params-allowed.txt"
    allowed = {}
    if allowed_file.exists():
        for raw in allowed_file.read_text().splitlines():
            entry = raw.split("#", 1)[0].strip()
            if entry:
                allowed[entry] = False
    found = []
    for header in sorted((root / "include").rglob("*.hpp")):
        for path, line, name, pname, param in scan(header, root):
            key = f"{path}:{name}:{pname}"
            hits = [entry for entry in allowed if fnmatch.fnmatchcase(key, entry)]
            for entry in hits:
                allowed[entry] = True
            if not hits:
                found.append(f"{path}:{line}: {name}({param})")
    for line in found:
        print(f"coroutine takes a reference or view: {line}")
    stale = [k for k, used in allowed.items() if not used]
    for key in stale:
        print(f"allow-list entry matches nothing: {key}")
    if found:
        print(f"\n{len(found)} coroutine parameter(s) a stored task could outlive: take them by value "
              "(moved into the frame), or list them with the reason in scripts/coroutine-params-allowed.txt.")
    return 1 if found or stale else 0


if __name__ == "__main__":
    sys.exit(main())

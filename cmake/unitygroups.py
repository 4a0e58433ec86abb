#!/usr/bin/env python3
"""Unity groups of a library's sources: which files may share a translation unit.

A unity translation unit includes its member sources one after another, so
whatever one member declares at file scope (a static helper, an unnamed
namespace's names, a file-local type, a macro it leaves defined, a using
directive) is visible to the members after it.  That is harmless unless a
later member uses the same name: then a call may quietly bind to the other
file's helper (a better-matching overload) or fail to compile.  Members also
see the headers the others included.  So two files may share a group only
if neither uses, anywhere in its text, a name the other declares for itself,
nor does a project header that only the other brings in; they must see the
same one of any macro two headers define (unless all its definitions are
the same text), and have the same file-scope using directives.  A file
stays alone if it leaves defined a macro that a header uses, undefines a
macro it did not define or one a header defines (a file's own macros may
end with an #undef), defines one before an #include, declares a file-local
operator or sets a #pragma (other than a balanced diagnostic push and pop).  The test is on names alone (any use of
the identifier, whatever its role), which errs on the safe side.  System
headers are not read (checked once: no file-local name of the grouped
libraries is a global function or macro of the system headers their
sources include; a few are member or parameter names there).

    unitygroups.py plan  <list> <root> <source...>   write groups to <list>
                                                      (the <library>_unity_plan target)
    unitygroups.py check <list> <root> <stamp>        verify <list>, write <stamp>
                                                      and <stamp>.d (what it read)

<list> holds one group a line: paths relative to <root>, separated by blanks;
'#' starts a comment.  A source not in the list builds alone; a listed path
that no longer exists is skipped.  "check" fails, naming the files and the
names they share, when an edit makes two members of a group meet; run "plan"
again then (or when new files should join groups).
"""
import os
import re
import sys

GROUP_SIZE = 8  # sources per group, as the library unity batches

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t class
const consteval constexpr constinit const_cast continue co_await co_return co_yield decltype
default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not nullptr operator or private
protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef
typeid typename union unsigned using virtual void volatile wchar_t while final override
__attribute__ __restrict__ __restrict __inline__ __extension__
""".split())

TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.]|[eEpP][+-])*)
  | (?P<op>::|->|\.\.\.|[{}()\[\];,=<>:*&~.])
  | (?P<other>\S)
""", re.X)


def strip(text):
    """Text without comments, string and character literals (each literal
    becomes the token STR), line continuations joined."""
    text = text.replace("\\\n", "")
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            seg = text[i:n if j < 0 else j + 2]
            out.append("\n" * seg.count("\n") or " ")
            i = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                seg = text[i:n if end < 0 else end + len(m.group(1)) + 2]
                out.append(" STR " + "\n" * seg.count("\n"))
                i += len(seg)
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" STR ")
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Unit:
    """What one source declares for itself and which names it uses."""

    def __init__(self, path, root, headers):
        header_names = headers.all
        self._headers = headers
        path, root = os.path.abspath(path), os.path.abspath(root)
        self.path = path
        self.local = set()      # names the file declares for itself
        self.used = set()       # every identifier in the file
        self.usings = set()     # file-scope using directives
        self.alone = []         # reasons the file may share no group
        raw = open(path, encoding="utf-8", errors="replace").read()
        self.headers = set()    # project headers it brings in
        for inc in INCLUDE.findall(raw):
            h = headers.resolve(inc, os.path.dirname(path), root)
            if h:
                self.headers |= headers.closure(h)
        self.macros = {}        # macro two headers define -> those it brings in
        for m, hs in headers.macros.items():
            if hs & self.headers:
                self.macros[m] = hs & self.headers
        text = strip(raw)
        code = []
        defined, last_include, first_define = [], -1, None
        pragmas = 0
        for lineno, line in enumerate(text.split("\n")):
            s = line.strip()
            if not s.startswith("#"):
                code.append(line)
                continue
            code.append("")
            d = re.match(r"#\s*(\w+)\s*(.*)", s)
            if not d:
                continue
            what, rest = d.group(1), d.group(2)
            self.used.update(re.findall(r"[A-Za-z_]\w*", rest))
            if what == "include":
                last_include = lineno
            elif what == "define":
                name = re.match(r"\w+", rest).group(0)
                defined.append(name)
                if first_define is None:
                    first_define = lineno
            elif what == "undef":
                name = rest.split()[0]
                if name in headers.defines:
                    # it would take a header's definition from the files after it
                    self.alone.append("#undef %s, a macro headers define" % name)
                elif name in defined:
                    defined = [m for m in defined if m != name]
                else:
                    self.alone.append("#undef %s of a macro it did not define" % name)
            elif what == "pragma":
                words = rest.split()
                if words[:2] == ["GCC", "diagnostic"] and len(words) > 2:
                    if words[2] == "push":
                        pragmas += 1
                    elif words[2] == "pop":
                        pragmas -= 1
                    elif pragmas <= 0:
                        self.alone.append("#pragma GCC diagnostic outside push/pop")
                elif words[:1] != ["once"]:
                    self.alone.append("#pragma " + rest)
        if pragmas:
            self.alone.append("unbalanced #pragma GCC diagnostic push/pop")
        if first_define is not None and first_define < last_include:
            self.alone.append("defines a macro before an #include")
        for m in defined:
            self.local.add(m)
            if m in header_names:
                self.alone.append("leaves macro %s defined, a name headers use" % m)
        tokens = [(m.lastgroup, m.group()) for m in TOKEN.finditer("\n".join(code))]
        self.used.update(t for k, t in tokens if k == "id")
        self._scan(tokens, header_names)
        # The project headers that use one of its own names.
        self.hits = set()
        for name in self.local:
            self.hits |= headers.by_name.get(name, set())

    def _scan(self, tokens, header_names):
        stack = []      # kinds of open braces: ns, anon, externc, other
        stmt = []
        i, n = 0, len(tokens)
        while i < n:
            kind, tok = tokens[i]
            if tok == "{":
                if stmt and stmt[0] == "namespace":
                    stack.append("ns" if len(stmt) > 1 and stmt[-1] not in ("inline",) else "anon")
                    stmt = []
                    i += 1
                    continue
                if stmt[:2] == ["extern", "STR"] and len(stmt) == 2:
                    stack.append("externc")
                    stmt = []
                    i += 1
                    continue
                # A body: skip to its closing brace.
                depth, j = 1, i + 1
                while j < n and depth:
                    if tokens[j][1] == "{":
                        depth += 1
                    elif tokens[j][1] == "}":
                        depth -= 1
                    j += 1
                body = [t for _, t in tokens[i + 1:j - 1]]
                stmt.append(("BODY", body))
                i = j
                if self._is_function(stmt):
                    self._declare(stmt, stack, header_names)
                    stmt = []
                continue
            if tok == "}":
                if stack:
                    stack.pop()
                stmt = []
            elif tok == ";" and self._depth0(stmt):
                self._declare(stmt, stack, header_names)
                stmt = []
            else:
                stmt.append(tok)
            i += 1

    @staticmethod
    def _depth0(stmt):
        d = 0
        for t in stmt:
            if isinstance(t, tuple):
                continue
            if t in "([":
                d += 1
            elif t in ")]":
                d -= 1
        return d <= 0

    @staticmethod
    def _closing(stmt, i, opening, closing):
        """Index of the token that closes the bracket at stmt[i]."""
        d = 0
        for j in range(i, len(stmt)):
            if stmt[j] == opening:
                d += 1
            elif stmt[j] == closing:
                d -= 1
                if not d:
                    return j
        return len(stmt)

    def _clean(self, stmt):
        """The statement without attributes, alignas, decltype and template heads."""
        out, i = [], 0
        while i < len(stmt):
            t = stmt[i]
            if t in ("__attribute__", "alignas", "__declspec", "decltype", "noexcept") and \
                    i + 1 < len(stmt) and stmt[i + 1] == "(":
                if t == "decltype":
                    out.append("DECLTYPE")
                i = self._closing(stmt, i + 1, "(", ")") + 1
                continue
            if t == "template" and i + 1 < len(stmt) and stmt[i + 1] == "<":
                i = self._closing(stmt, i + 1, "<", ">") + 1
                continue
            if t == "[" and i + 1 < len(stmt) and stmt[i + 1] == "[":
                j = i + 2
                while j + 1 < len(stmt) and not (stmt[j] == "]" and stmt[j + 1] == "]"):
                    j += 1
                i = j + 2
                continue
            out.append(t)
            i += 1
        return out

    def _is_function(self, stmt):
        s = self._clean(stmt)
        if not s or not isinstance(s[-1], tuple):
            return False
        head = s[:-1]
        if any(t in ("struct", "class", "union", "enum") for t in head[:3] if isinstance(t, str)) and \
                "(" not in head:
            return False
        d = 0
        for t in head:
            if t == "=" and d == 0:
                return False
            if t == "(":
                d += 1
                if d == 1:
                    return True
            elif t == ")":
                d -= 1
        return False

    def _declare(self, stmt, stack, header_names):
        if any(k == "other" for k in stack):
            return
        anon = "anon" in stack
        s = self._clean(stmt)
        if not s:
            return
        words = [t for t in s if isinstance(t, str)]
        if words[:2] == ["using", "namespace"]:
            self.usings.add(" ".join(words[2:]))
            return
        if words[:1] == ["namespace"] and "=" in words:   # namespace alias
            self.local.add(words[1])
            return
        if words[:1] == ["using"]:
            if "=" in words:
                self._add(words[1], anon, True, header_names)
            else:
                ids = [t for t in words[1:] if re.match(r"[A-Za-z_]\w*$", t) and t != "typename"]
                if ids:
                    self._add(ids[-1], anon, True, header_names)
            return
        static = "static" in words[:6] and not anon
        local_linkage = anon or static
        is_type = False
        typedef = "typedef" in words
        # struct/class/union/enum definitions (with a body)
        for k, t in enumerate(s):
            if t in ("struct", "class", "union", "enum") and k + 1 < len(s):
                rest = s[k + 1:]
                if rest and rest[0] in ("class", "struct"):   # enum class
                    rest = rest[1:]
                scoped = t == "enum" and s[k + 1] in ("class", "struct")
                name = rest[0] if rest and isinstance(rest[0], str) and \
                    re.match(r"[A-Za-z_]\w*$", rest[0]) and rest[0] not in KEYWORDS else None
                body = next((b for b in rest if isinstance(b, tuple)), None)
                if body is not None and "(" in s[:s.index(body)]:
                    body = None   # the tag names a type in a declaration, the body is a function's
                if body is not None:
                    if name and (len(rest) < 2 or rest[1] != "::"):
                        self._add(name, anon, True, header_names)
                    if t == "enum" and not scoped:
                        prev = ","
                        depth = 0
                        for b in body[1]:
                            if b in "([{":
                                depth += 1
                            elif b in ")]}":
                                depth -= 1
                            elif depth == 0 and prev == "," and re.match(r"[A-Za-z_]\w*$", b):
                                self._add(b, anon, True, header_names)
                            if depth == 0:
                                prev = b
                    is_type = True
                    # declarators after the body
                    after = s[s.index(body) + 1:]
                    self._declarators(after, local_linkage, typedef, anon, header_names)
                    return
                break
        if "operator" in words and local_linkage:
            self.alone.append("declares a file-local operator")
        self._declarators(s, local_linkage, typedef, anon, header_names)

    def _declarators(self, s, local_linkage, typedef, anon, header_names):
        # split at top-level commas
        parts, cur, d = [], [], 0
        for t in s:
            if isinstance(t, tuple):
                cur.append(t)
                continue
            if t in "([<":
                d += 1
            elif t in ")]>":
                d -= 1
            if t == "," and d == 0:
                parts.append(cur)
                cur = []
            else:
                cur.append(t)
        parts.append(cur)
        for idx, p in enumerate(parts):
            name = self._declarator_name(p)
            if not name:
                continue
            self._add(name, local_linkage, typedef, header_names, function_ok=True)

    @staticmethod
    def _declarator_name(p):
        stop = len(p)
        for k, t in enumerate(p):
            if isinstance(t, tuple) or t in ("=", "[", ":"):
                stop = k
                break
            if t == "(":
                # (*name)(...) or (&name)[...]: a pointer to function or array
                if k + 2 < len(p) and p[k + 1] in ("*", "&") and \
                        re.match(r"[A-Za-z_]\w*$", str(p[k + 2])):
                    return p[k + 2]
                stop = k
                break
        ids = [(k, t) for k, t in enumerate(p[:stop])
               if isinstance(t, str) and re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS]
        if not ids:
            return None
        k, name = ids[-1]
        if k > 0 and p[k - 1] in ("::", "~", ".", "->"):
            return None   # a member or a namespace member declared elsewhere
        if name in ("STR", "DECLTYPE"):
            return None
        return name

    def _add(self, name, local_linkage, is_type, header_names, function_ok=False):
        if local_linkage:
            self.local.add(name)
        elif is_type:
            # A type of the file's own, unless it completes one a header
            # declares (an opaque handle's record).
            if name not in self._headers.tags:
                self.local.add(name)
        elif name not in self._headers.declared:
            # An external function or variable no header declares: as private
            # to the file.
            self.local.add(name)


TAG = re.compile(r'\b(?:struct|class|union)\s+(\w+)\s*[;*&),]')
CALL = re.compile(r'\b([A-Za-z_]\w*)\s*\(')
EXTERN = re.compile(r'\bextern\b[^;(){}]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)?;')
DEFINE_LINE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+(\w+)(.*)$', re.M)
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"]+)[>"]', re.M)


class Headers:
    """The project's headers: the names each uses and what each includes."""

    def __init__(self, repo):
        self.names = {}       # header path -> identifiers in it
        self.includes = {}    # header path -> included paths (project headers)
        self.dirs = []        # include folders
        self.all = set()      # identifiers of every project header
        self.by_name = {}     # identifier -> headers that use it
        self.macros = {}      # macro name -> headers that define it
        self.defines = set()  # every macro a header defines
        self.tags = set()     # records and classes a header declares without a body
        self.declared = set() # functions and variables a header may declare
        self._closure = {}
        bodies = {}           # macro name -> the texts of its definitions
        for d, dirs, files in os.walk(repo):
            dirs[:] = sorted(x for x in dirs if not x.startswith(("build", ".")))
            if os.path.basename(d) == "include":
                self.dirs.append(d)
            for f in files:
                if f.endswith((".h", ".hpp", ".hh", ".inl")):
                    path = os.path.join(d, f)
                    raw = open(path, encoding="utf-8", errors="replace").read()
                    text = strip(raw)
                    self.names[path] = set(re.findall(r"[A-Za-z_]\w*", text))
                    self.tags.update(TAG.findall(text))
                    self.declared.update(CALL.findall(text))
                    self.declared.update(EXTERN.findall(text))
                    self.all |= self.names[path]
                    for name in self.names[path]:
                        self.by_name.setdefault(name, set()).add(path)
                    self.includes[path] = INCLUDE.findall(raw)
                    for m, body in DEFINE_LINE.findall(raw.replace("\\\n", " ")):
                        self.macros.setdefault(m, set()).add(path)
                        # (a "(" right after the name makes a function-like macro)
                        text = ("" if body[:1] == "(" else " ") + " ".join(body.split())
                        bodies.setdefault(m, set()).add(text)
        # A macro two headers define: which one a unit sees depends on what
        # it includes, unless every definition of it is the same text (a
        # redefinition that changes nothing).
        self.defines = set(self.macros)
        self.macros = {m: h for m, h in self.macros.items()
                       if len(h) > 1 and len(bodies[m]) > 1}
        for path, incs in self.includes.items():
            self.includes[path] = [h for h in (self.resolve(i, os.path.dirname(path), None)
                                               for i in incs) if h]

    def resolve(self, inc, here, root):
        for d in [here] + ([root] if root else []) + self.dirs:
            path = os.path.normpath(os.path.join(d, inc))
            if path in self.names:
                return path
        return None

    def closure(self, path):
        """Every project header a header brings in, itself included."""
        if path not in self._closure:
            self._closure[path] = {path}
            seen = {path}
            todo = [path]
            while todo:
                for h in self.includes.get(todo.pop(), []):
                    if h not in seen:
                        seen.add(h)
                        todo.append(h)
            self._closure[path] = seen
        return self._closure[path]


def meets(a, b, headers):
    """Names by which two units meet (empty if they may share a group): a
    name one declares for itself that the other uses, or that a header uses
    which the other brings in and it does not."""
    shared = (a.local & b.used) | (b.local & a.used)
    shared |= {m for m in a.macros.keys() & b.macros.keys() if a.macros[m] != b.macros[m]}
    for x, y in ((a, b), (b, a)):
        for h in sorted(x.hits & (y.headers - x.headers)):
            shared |= x.local & headers.names[h]
    return sorted(shared)


def compatible(a, b):
    if a.alone or b.alone:
        return False
    if a.usings != b.usings:
        return False
    if (a.local & b.used) or (b.local & a.used):
        return False
    if any(a.macros[m] != b.macros[m] for m in a.macros.keys() & b.macros.keys()):
        return False
    return not ((a.hits & (b.headers - a.headers)) or (b.hits & (a.headers - b.headers)))


def read_groups(path):
    groups = []
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            line = line.split("#", 1)[0].split()
            if line:
                groups.append(line)
    return groups


def plan(listfile, root, sources, headers):
    root = os.path.abspath(root)
    units = [Unit(s, root, headers) for s in sorted(sources)]
    groups = []
    for u in units:
        if u.alone:
            continue
        for g in groups:
            if len(g) < GROUP_SIZE and all(compatible(u, v) for v in g):
                g.append(u)
                break
        else:
            groups.append([u])
    groups = [g for g in groups if len(g) > 1]
    with open(listfile, "w", encoding="utf-8") as f:
        f.write("# Unity groups of this library's sources (cmake/unitygroups.py plan writes it;\n"
                "# the build checks it).  A source on no line builds alone.\n")
        for g in groups:
            f.write(" ".join(os.path.relpath(u.path, root) for u in g) + "\n")
    grouped = sum(len(g) for g in groups)
    print("%d sources: %d in %d groups, %d alone" %
          (len(units), grouped, len(groups), len(units) - grouped))


def check(listfile, root, stamp, headers):
    bad = []
    root = os.path.abspath(root)
    read = [os.path.abspath(listfile)] + sorted(headers.names)
    for g in read_groups(listfile):
        paths = [os.path.join(root, p) for p in g if os.path.exists(os.path.join(root, p))]
        units = [Unit(p, root, headers) for p in paths]
        read += [u.path for u in units]
        for k, a in enumerate(units):
            if a.alone:
                bad.append("%s may share no group: %s" % (a.path, "; ".join(a.alone)))
            for b in units[k + 1:]:
                if a.usings != b.usings:
                    bad.append("%s and %s: different using directives" % (a.path, b.path))
                m = meets(a, b, headers)
                if m:
                    bad.append("%s and %s meet by %s" % (a.path, b.path, ", ".join(m[:8])))
    if bad:
        sys.stderr.write("unity groups of %s no longer hold:\n  %s\n"
                         "Rename the file-local names, or plan the groups again:\n"
                         "  cmake --build <tree> --target <library>_unity_plan\n"
                         "(see orvan_unity_groups in cmake/Orvan.cmake).\n" %
                         (listfile, "\n  ".join(bad)))
        return 1
    with open(stamp, "w") as f:
        f.write("ok\n")
    with open(stamp + ".d", "w") as f:
        f.write("%s: %s\n" % (stamp.replace(" ", "\\ "),
                              " \\\n  ".join(p.replace(" ", "\\ ") for p in read)))
    return 0


def main(argv):
    if len(argv) < 4 or argv[1] not in ("plan", "check"):
        sys.stderr.write(__doc__)
        return 2
    mode, listfile, root = argv[1], argv[2], argv[3]
    headers = Headers(repo_root(root))
    if mode == "plan":
        plan(listfile, root, argv[4:], headers)
        return 0
    return check(listfile, root, argv[4], headers)


def repo_root(root):
    d = os.path.abspath(root)
    while d != "/" and not os.path.exists(os.path.join(d, ".git")):
        d = os.path.dirname(d)
    return d if d != "/" else os.path.abspath(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Reads deploy/Dockerfile into its stages and instructions (no container engine needed)."""

import fnmatch
import os
import re
import shlex


class Instruction:
    def __init__(self, keyword, text, line):
        self.keyword = keyword  # upper case: FROM, RUN, COPY, ...
        self.text = text        # the arguments, continuation lines joined
        self.line = line

    def words(self):
        return shlex.split(self.text)

    def options(self):
        """The leading --name=value options (COPY --from=build, HEALTHCHECK --interval=...)."""
        opts = {}
        for w in self.words():
            if not w.startswith("--"):
                break
            name, _, value = w[2:].partition("=")
            opts[name] = value
        return opts

    def operands(self):
        return [w for w in self.words() if not w.startswith("--")] if self.keyword != "RUN" else []


class Stage:
    def __init__(self, base, name, line):
        self.base = base
        self.name = name
        self.line = line
        self.instructions = []

    def all(self, keyword):
        return [i for i in self.instructions if i.keyword == keyword]

    def env(self):
        """The ENV values of the stage (both the key=value and the legacy `key value` form)."""
        values = {}
        for i in self.all("ENV"):
            words = i.words()
            if words and "=" not in words[0]:
                values[words[0]] = " ".join(words[1:])
                continue
            for w in words:
                k, _, v = w.partition("=")
                values[k] = v
        return values


def parse(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    stages = []
    pending, start = "", 0
    for n, raw in enumerate(lines, 1):
        stripped = raw.strip()
        if not pending and (not stripped or stripped.startswith("#")):
            continue
        if pending and stripped.startswith("#"):
            continue  # a comment inside a continued instruction
        if not pending:
            start = n
        if stripped.endswith("\\"):
            pending += stripped[:-1] + " "
            continue
        text = (pending + stripped).strip()
        pending = ""
        keyword, _, args = text.partition(" ")
        instr = Instruction(keyword.upper(), args.strip(), start)
        if instr.keyword == "FROM":
            words = instr.words()
            name = words[2] if len(words) >= 3 and words[1].upper() == "AS" else None
            stages.append(Stage(words[0], name, start))
        elif not stages:
            raise ValueError("%s:%d: %s before the first FROM" % (path, start, keyword))
        else:
            stages[-1].instructions.append(instr)
    if pending:
        raise ValueError("%s: the last instruction ends with a line continuation" % path)
    return stages


def ignore_patterns(dockerfile):
    """The patterns of <Dockerfile>.dockerignore, which BuildKit reads beside the Dockerfile."""
    path = dockerfile + ".dockerignore"
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def ignored(relpath, patterns):
    parts = relpath.strip("/").split("/")
    for p in patterns:
        p = p.strip("/")
        for i in range(1, len(parts) + 1):
            prefix = "/".join(parts[:i])
            if fnmatch.fnmatch(prefix, p) or (p.startswith("**/") and fnmatch.fnmatch(parts[i - 1], p[3:])):
                return True
    return False


BUILD_LINE = re.compile(r"scripts/build\s+(\S+)((?:\s+-D\S+)*)")


def build_invocations(text):
    """(directory, [cmake arguments]) of every `scripts/build DIR -D...` in a text."""
    return [(m.group(1), m.group(2).split()) for m in BUILD_LINE.finditer(text)]

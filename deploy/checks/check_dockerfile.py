"""Checks deploy/Dockerfile without a container engine.

  check_dockerfile.py              every check below; exit status 1 on a failure
  check_dockerfile.py --build-run  prints the build stage's RUN that calls scripts/build
  check_dockerfile.py --copied     prints the repository paths the build stage copies
  check_dockerfile.py --runtime    prints the runtime stage's user, environment and health
                                   check and packages as shell assignments (user=, env_NAME=,
                                   healthcheck=, packages=)

What is checked: the stages are the same Debian 12 slim image, pinned by digest;
every path a COPY takes from the
context exists and is not excluded by the ignore file; every script a RUN calls exists,
is executable and was copied before; the build runs scripts/install-deps and the same
`scripts/build DIR -D...` command as scripts/run (the README's command); the runtime
stage copies the package from where that build puts it, for whatever architecture
dpkg reports, runs as a non-root user that it creates, serves on 8080, checks its
health with a script it copies (no HTTP client installed for it), and carries the
OCI labels, its version the project's.
"""

import json
import os
import posixpath
import re
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dockerfile  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCKERFILE = os.path.join(ROOT, "deploy", "Dockerfile")
BASE = re.compile(r"debian:(12|bookworm)-slim@sha256:[0-9a-f]{64}")
LABELS = ("title", "description", "version", "licenses")
PORT = "8080"
BUILD_ARGS = ["-DCMAKE_BUILD_TYPE=Release", "-DOAUTH_RELAY_TESTS=OFF"]


def load():
    return dockerfile.parse(DOCKERFILE)


def build_stage(stages):
    return stages[0]


def copied_sources(stage):
    """(instruction, source path) of each COPY/ADD from the build context."""
    out = []
    for i in stage.instructions:
        if i.keyword in ("COPY", "ADD") and "from" not in i.options():
            for src in i.operands()[:-1]:
                out.append((i, src))
    return out


def build_run(stage):
    runs = [i for i in stage.all("RUN") if dockerfile.build_invocations(i.text)]
    return runs[0] if len(runs) == 1 else None


def healthcheck_source(stage):
    """The context path of the script the HEALTHCHECK runs, when the stage copies it."""
    health = stage.all("HEALTHCHECK")
    if not health:
        return None
    cmd = health[-1].text
    try:
        program = json.loads(cmd[cmd.index("CMD") + 3:].strip())[0]
    except (ValueError, IndexError):
        return None
    for i in stage.all("COPY"):
        ops = i.operands()
        if "from" not in i.options() and len(ops) == 2 and ops[1] == program:
            return ops[0]
    return None


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(oauth-relay VERSION ([^ )]+)", f.read()).group(1)


def runtime_packages(stage):
    """The Debian packages the stage's apt-get install lines name (not local .deb files)."""
    names = []
    for i in stage.all("RUN"):
        for m in re.finditer(r"apt-get install((?:\s+[^&|;]+)+)", i.text):
            names += [w for w in m.group(1).split() if not w.startswith("-") and "/" not in w]
    return names


def check(stages):
    errors = []

    def fail(instr, message):
        errors.append("deploy/Dockerfile:%d: %s" % (instr.line if instr else 0, message))

    if len(stages) < 2:
        errors.append("deploy/Dockerfile: a multi-stage build needs a build and a runtime stage")
        return errors
    for s in stages:
        if not BASE.fullmatch(s.base):
            errors.append("deploy/Dockerfile:%d: FROM %s is not Debian 12 slim pinned by digest" % (s.line, s.base))
        elif s.base != stages[0].base:
            errors.append("deploy/Dockerfile:%d: FROM %s is not the build stage's %s" % (s.line, s.base, stages[0].base))
    build, final = build_stage(stages), stages[-1]
    if not build.name:
        errors.append("deploy/Dockerfile:%d: the build stage has no name" % build.line)

    # Every context path exists and reaches the build.
    patterns = dockerfile.ignore_patterns(DOCKERFILE)
    copied = set()
    for s in stages:
        for instr, src in copied_sources(s):
            path = os.path.join(ROOT, src)
            if any(c in src for c in "*?["):
                import glob
                if not glob.glob(path):
                    fail(instr, "COPY %s matches nothing" % src)
            elif not os.path.exists(path):
                fail(instr, "COPY %s: no such file or directory" % src)
            if dockerfile.ignored(src, patterns):
                fail(instr, "COPY %s is excluded by deploy/Dockerfile.dockerignore" % src)
            if s is build:
                copied.add(posixpath.normpath(src))

    def was_copied(path):
        parts = posixpath.normpath(path).split("/")
        return any("/".join(parts[:n]) in copied for n in range(1, len(parts) + 1))

    # Every script a RUN calls exists, is executable and is in the image by then.
    for s in stages:
        seen = set()
        for i in s.instructions:
            if i.keyword in ("COPY", "ADD") and "from" not in i.options():
                seen.update(posixpath.normpath(x) for x in i.operands()[:-1])
            if i.keyword != "RUN":
                continue
            for script in re.findall(r"(?<![\w/.])(scripts/[\w.-]+)", i.text):
                path = os.path.join(ROOT, script)
                if not os.path.isfile(path) or not os.access(path, os.X_OK):
                    fail(i, "RUN calls %s, which is not an executable file" % script)
                parts = script.split("/")
                if not any("/".join(parts[:n]) in seen for n in range(1, len(parts) + 1)):
                    fail(i, "RUN calls %s before it is copied" % script)

    # The build is the developer's: install-deps, then scripts/build with the
    # README's arguments, from the sources the top CMakeLists.txt needs.
    if not any("scripts/install-deps" in i.text for i in build.all("RUN")):
        fail(None, "the build stage does not run scripts/install-deps")
    run = build_run(build)
    if run is None:
        fail(None, "the build stage must call scripts/build exactly once")
        return errors
    (build_dir, args), = dockerfile.build_invocations(run.text)
    with open(os.path.join(ROOT, "scripts", "run"), encoding="utf-8") as f:
        reference = dockerfile.build_invocations(f.read())
    readme = os.path.join(ROOT, "README.md")
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            reference += dockerfile.build_invocations(f.read())
    if sorted(args) != sorted(BUILD_ARGS):
        fail(run, "scripts/build is given %s, not %s" % (" ".join(args), " ".join(BUILD_ARGS)))
    for ref_dir, ref_args in reference:
        if sorted(ref_args) != sorted(args):
            fail(run, "scripts/build arguments %s differ from scripts/run or README.md: %s"
                 % (" ".join(args), " ".join(ref_args)))
    for needed in ("CMakeLists.txt", "src", "cmake/packaging.cmake", "deploy/debian",
                   "deploy/systemd", "deploy/man", "scripts/build"):
        if not was_copied(needed):
            fail(run, "the build needs %s, which the build stage does not copy" % needed)
    if "cpack -G DEB" not in run.text:
        fail(run, "the build stage does not pack the Debian package (cpack -G DEB)")

    # The runtime stage installs the package from where the build stage left it.
    workdir = "/"
    for i in build.instructions:
        if i.keyword == "WORKDIR":
            workdir = posixpath.join(workdir, i.text)
    expected_dir = posixpath.normpath(posixpath.join(workdir, build_dir))
    from_build = [i for i in final.all("COPY") if i.options().get("from") == build.name]
    if not from_build:
        fail(None, "the runtime stage copies nothing from the build stage")
    for i in from_build:
        for src in i.operands()[:-1]:
            if posixpath.dirname(src) != expected_dir:
                fail(i, "COPY --from=%s %s: the package is built in %s" % (build.name, src, expected_dir))
            if not re.fullmatch(r"oauth-relay_[^/]*\.deb", posixpath.basename(src)):
                fail(i, "COPY --from=%s %s is not the Debian package's file name" % (build.name, src))
    final_text = " ".join(i.text for i in final.instructions)
    if "amd64" in final_text or "dpkg --print-architecture" not in final_text:
        fail(None, "the runtime stage must install the package of `dpkg --print-architecture`, not amd64's")
    labels = {}
    for i in final.all("LABEL"):
        for w in i.words():
            k, _, v = w.partition("=")
            labels[k] = v
    for name in LABELS:
        if not labels.get("org.opencontainers.image." + name):
            fail(None, "the runtime stage has no org.opencontainers.image.%s label" % name)
    version = labels.get("org.opencontainers.image.version", "")
    if version.startswith("${"):
        arg = version[2:-1]
        version = next((w.partition("=")[2] for i in final.all("ARG") for w in i.words()
                        if w.partition("=")[0] == arg), "")
    if version != project_version():
        fail(None, "the image's version label %r is not the project's %s" % (version, project_version()))

    # Non-root, port 8080, health check.
    users = final.all("USER")
    user, _, group = (users[-1].text if users else "root").partition(":")
    runs = [i.text for i in final.all("RUN")]
    if user in ("root", "0") or group in ("root", "0"):
        fail(users[-1] if users else None, "the runtime stage runs as root")
    elif user.isdigit() and not any(re.search(r"useradd\b.*--uid %s\b" % user, r) for r in runs):
        fail(users[-1], "user %s is not created in the runtime stage" % user)
    elif group.isdigit() and not any(re.search(r"groupadd\b.*--gid %s\b" % group, r) for r in runs):
        fail(users[-1], "group %s is not created in the runtime stage" % group)
    env = final.env()
    if env.get("HTTP_PORT") != PORT:
        fail(None, "the runtime stage does not set HTTP_PORT=%s" % PORT)
    if not any(PORT in i.text.split() for i in final.all("EXPOSE")):
        fail(None, "the runtime stage does not expose %s" % PORT)
    installs = " ".join(i.text for i in final.all("RUN"))
    health = final.all("HEALTHCHECK")
    if not health:
        fail(None, "the runtime stage has no HEALTHCHECK")
    else:
        script = healthcheck_source(final)
        if not script:
            fail(health[-1], "the health check does not run a script that the runtime stage copies")
        elif not os.access(os.path.join(ROOT, script), os.X_OK):
            fail(health[-1], "the health check's %s is not executable" % script)
        for client in ("curl", "wget"):
            if client in runtime_packages(final):
                fail(None, "the runtime stage installs %s, which the relay does not need" % client)
    entry = final.all("ENTRYPOINT")
    if not entry or "/usr/bin/oauth-relay" not in entry[-1].text:
        fail(entry[-1] if entry else None, "the entry point does not run /usr/bin/oauth-relay")
    else:
        program = posixpath.basename(re.findall(r'"([^"]+)"', entry[-1].text)[0])
        if program != "oauth-relay" and not re.search(r"\b%s\b" % re.escape(program), installs):
            fail(entry[-1], "the entry point's %s is not installed in the runtime stage" % program)
    return errors


def main(argv):
    stages = load()
    if argv[1:] == ["--build-run"]:
        run = build_run(build_stage(stages))
        print(run.text if run else "")
        return 0 if run else 1
    if argv[1:] == ["--copied"]:
        for _, src in copied_sources(build_stage(stages)):
            print(src)
        return 0
    if argv[1:] == ["--runtime"]:
        final = stages[-1]
        print("user=%s" % shlex.quote(final.all("USER")[-1].text))
        for k, v in sorted(final.env().items()):
            print("env_%s=%s" % (k, shlex.quote(v)))
        print("healthcheck=%s" % shlex.quote(healthcheck_source(final) or ""))
        print("packages=%s" % shlex.quote(" ".join(runtime_packages(final))))
        return 0
    errors = check(stages)
    for e in errors:
        print(e, file=sys.stderr)
    if not errors:
        print("deploy/Dockerfile: %d stages, build steps match scripts/run, runs as user %s on port %s"
              % (len(stages), stages[-1].all("USER")[-1].text, PORT))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

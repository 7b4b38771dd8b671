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
is executable and was copied before; the build runs `scripts/install-deps build` (the
build set alone, which provides every program the package build runs) and the same
`scripts/build DIR -D...` command as scripts/run (the README's command); the runtime
stage copies the package from where that build puts it, for the platform buildx
builds (TARGETARCH), runs as a non-root user that it creates, serves on 8080, checks
its health with a script it copies (no HTTP client installed for it), and carries the
OCI labels, the version and revision from build arguments without a written default,
which the `docker buildx` command of deploy/README.md gives: the project's version
and the commit, for linux/amd64 and linux/arm64.
"""

import json
import os
import posixpath
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dockerfile  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCKERFILE = os.path.join(ROOT, "deploy", "Dockerfile")
BASE = re.compile(r"debian:(12|bookworm)-slim@sha256:[0-9a-f]{64}")
LABELS = ("title", "description", "version", "revision", "licenses")
# The programs the package build runs: the compiler and build tools, CPack's DEB
# generator (dpkg-shlibdeps, file), the manual page and the changelog.
BUILD_PROGRAMS = ("cmake", "ninja", "g++", "pkg-config", "dpkg-shlibdeps", "file", "scdoc", "gzip")
PLATFORMS = {"linux/amd64", "linux/arm64"}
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


def install_sets():
    """{set name: [packages]} of scripts/install-deps."""
    with open(os.path.join(ROOT, "scripts", "install-deps"), encoding="utf-8") as f:
        text = f.read()
    return {m.group(1): re.sub(r"#.*", "", m.group(2)).split()
            for m in re.finditer(r"(?m)^(\w+)=\(\n(.*?)^\)", text, re.S)}


def build_set_gaps():
    """(program, why) for each program the package build runs that neither the build
    set, a package it depends on, nor an Essential package installs (as this host's
    dpkg knows them)."""
    build = set(install_sets().get("build", []))
    provided = set(build)
    for package in build:
        depends = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", package], capture_output=True,
                                 text=True).stdout
        provided |= {d.split()[0].split(":")[0] for d in re.split(r"[,|]", depends) if d.strip()}
    gaps = []
    for program in BUILD_PROGRAMS:
        owners = None
        for directory in ("/usr/bin", "/bin"):
            found = subprocess.run(["dpkg", "-S", os.path.join(directory, program)], capture_output=True, text=True)
            if found.returncode == 0:
                owners = [o.strip().split(":")[0] for o in found.stdout.split(":", 1)[0].split(",")]
                break
        if owners is None:
            gaps.append((program, "not installed here, so its package is unknown"))
            continue
        essential = any(subprocess.run(["dpkg-query", "-W", "-f=${Essential}", o], capture_output=True,
                                       text=True).stdout == "yes" for o in owners)
        if not essential and not provided & set(owners):
            gaps.append((program, "it comes with %s" % " or ".join(owners)))
    return gaps


def check_buildx_command():
    """The deploy README's `docker buildx build` names both platforms and gives
    VERSION and REVISION: the commands it gives them by yield the project's version
    and the commit checked out."""
    errors = []
    with open(os.path.join(ROOT, "deploy", "README.md"), encoding="utf-8") as f:
        text = re.sub(r"\\\n\s*", " ", f.read())
    commands = [l.strip() for l in text.splitlines() if l.strip().startswith("docker buildx build ")]
    if len(commands) != 1:
        return ["deploy/README.md: expected one `docker buildx build` command, found %d" % len(commands)]
    command = commands[0]
    platforms = re.search(r"--platform[= ](\S+)", command)
    if not platforms or set(platforms.group(1).split(",")) != PLATFORMS:
        errors.append("deploy/README.md: docker buildx does not build %s" % " and ".join(sorted(PLATFORMS)))
    if "-f deploy/Dockerfile" not in command or not command.endswith(" ."):
        errors.append("deploy/README.md: docker buildx does not build deploy/Dockerfile from the repository root")
    expected = {"VERSION": project_version(),
                "REVISION": subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True,
                                           text=True).stdout.strip()}
    for arg, want in expected.items():
        m = re.search(r'--build-arg %s="(\$\(.*?\))"(?=\s|$)' % arg, command)
        if not m:
            errors.append("deploy/README.md: docker buildx does not give --build-arg %s=\"$(...)\"" % arg)
            continue
        got = subprocess.run(["bash", "-c", "echo " + m.group(1)], cwd=ROOT, capture_output=True,
                             text=True).stdout.strip()
        if want and got != want:
            errors.append("deploy/README.md: the build's %s is %r, not %r" % (arg, got, want))
    return errors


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
    installs = [i for i in build.all("RUN") if "scripts/install-deps" in i.text]
    if not installs:
        fail(None, "the build stage does not run scripts/install-deps")
    elif not all(re.search(r"scripts/install-deps build(\s*$|\s*&&)", i.text) for i in installs):
        fail(installs[0], "the build stage installs more than scripts/install-deps' build set")
    for program, problem in build_set_gaps():
        fail(installs[0] if installs else None, "the build set does not provide %s: %s" % (program, problem))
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
    args = {w.partition("=")[0]: w.partition("=")[2] for i in final.all("ARG") for w in i.words()}
    if "amd64" in final_text or "TARGETARCH" not in args or args["TARGETARCH"] or \
            not re.search(r'oauth-relay_\*_"?\$\{?TARGETARCH\}?"?\.deb', final_text):
        fail(None, "the runtime stage must install the package of the platform built (ARG TARGETARCH), "
                   "not amd64's")
    labels = {}
    for i in final.all("LABEL"):
        for w in i.words():
            k, _, v = w.partition("=")
            labels[k] = v
    for name in LABELS:
        if not labels.get("org.opencontainers.image." + name):
            fail(None, "the runtime stage has no org.opencontainers.image.%s label" % name)
    for label, arg in (("version", "VERSION"), ("revision", "REVISION")):
        value = labels.get("org.opencontainers.image." + label, "")
        if value != "${%s}" % arg or arg not in args:
            fail(None, "the %s label is %r, not the build argument ${%s}" % (label, value, arg))
        elif args[arg]:
            fail(None, "ARG %s=%s is written by hand: the build command gives it" % (arg, args[arg]))
    errors += check_buildx_command()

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

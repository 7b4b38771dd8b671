"""Start-up of the real binary: settings, command line, streams and exit statuses."""

import errno
import os
import signal
import re
import resource
import socket
import subprocess
import tempfile
import time

import pytest

from relay_harness import BINARY, Relay, clean_env, free_port, require_open_files, run

DEFAULT_TIME = r'time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"'  # TZ=UTC from the harness
CONFIGURED_TIME = r'time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"'
LEVELS_HINT = "Choose between debug, info, warning or error."


def usage(http_port="80", loglevel='"debug"', redirect_uri='"https://oauth-relay.example/redirect"'):
    """The usage text for the binary as the harness invokes it; None drops a default."""
    def default(value):
        return "" if value is None else " (default %s)" % value
    return ("Usage of %s:\n"
            "  -http_port int\n"
            "    \tHTTP port to serve on (defaults to 80)%s\n"
            "  -loglevel string\n"
            "    \tlog level (debug, info, warning, error) (defaults to debug)%s\n"
            "  -redirect_uri string\n"
            "    \tRedirect URI (defaults to https://oauth-relay.example/redirect)%s\n"
            % (BINARY, default(http_port), default(loglevel), default(redirect_uri))).encode()


def assert_lines(stream, patterns):
    """`stream` is exactly one line per regex pattern, in order."""
    lines = stream.decode("utf-8", "replace").split("\n")
    assert lines[-1] == "", stream
    assert len(lines) - 1 == len(patterns), stream
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), (line, pattern)


def configured(level, msg):
    return r'%s level="%s" msg="%s"' % (CONFIGURED_TIME, level, re.escape(msg))


def startup_entry(port):
    return configured("info", "Starting Server on port %d\\n" % port)


@pytest.fixture
def held_port():
    """A port held by a loopback listener, so the relay cannot listen on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


# --- HTTP_PORT is read before anything else ---------------------------------

@pytest.mark.parametrize("value,error", [
    ("", r'parsing \"\": invalid syntax'),
    ("0x10", r'parsing \"0x10\": invalid syntax'),
    (" 8", r'parsing \" 8\": invalid syntax'),
    ("1_0", r'parsing \"1_0\": invalid syntax'),
    ("8080 ", r'parsing \"8080 \": invalid syntax'),
    ("9223372036854775808", r'parsing \"9223372036854775808\": value out of range'),
])
@pytest.mark.parametrize("args", [[], ["-h"], ["-http_port", "9000"], ["-x"]])
def test_bad_http_port_is_fatal_on_stderr_whatever_the_command_line(value, error, args):
    status, out, err = run(args, env={"HTTP_PORT": value})
    assert status == 1
    assert out == b""
    msg = "LookupEnvOrInt[HTTP_PORT]: ParseInt: " + error
    assert_lines(err, [DEFAULT_TIME + " level=fatal " + re.escape('msg="%s"' % msg)])


# --- help requests and command-line errors ----------------------------------

@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["--help=1"], ["-h=0"],
                                  ["-loglevel=info", "--h", "-x"]])
def test_help_writes_usage_to_stderr_and_exits_2(args):
    port = free_port()
    assert run(args, env={"HTTP_PORT": str(port)}) == (2, b"", usage(http_port=str(port)))


def test_usage_shows_the_effective_defaults_from_the_environment():
    status, out, err = run(["-help"], env={"HTTP_PORT": "+8080", "LOGLEVEL": "",
                                           "REDIRECT_URI": "https://relay.example.org/redirect"})
    assert (status, out) == (2, b"")
    assert err == usage(http_port="8080", loglevel=None,
                        redirect_uri='"https://relay.example.org/redirect"')


def test_usage_with_built_in_defaults_and_zero_port():
    assert run(["-h"]) == (2, b"", usage())
    assert run(["-h"], env={"HTTP_PORT": "-0", "REDIRECT_URI": ""}) == (
        2, b"", usage(http_port=None, redirect_uri=None))


@pytest.mark.parametrize("args,line", [
    (["-x"], "flag provided but not defined: -x"),
    (["-loglevel=info", "--bogus=1"], "flag provided but not defined: -bogus"),
    (["---loglevel=info"], "bad flag syntax: ---loglevel=info"),
    (["-=info"], "bad flag syntax: -=info"),
    (["-http_port", "9000", "-loglevel"], "flag needs an argument: -loglevel"),
    (["-http_port", "09"], 'invalid value "09" for flag -http_port: parse error'),
    (["-http_port=0x"], 'invalid value "0x" for flag -http_port: parse error'),
    (["--http_port", "99999999999999999999"],
     'invalid value "99999999999999999999" for flag -http_port: value out of range'),
])
def test_flag_error_writes_line_then_usage_and_exits_2(args, line):
    port = free_port()
    status, out, err = run(args, env={"HTTP_PORT": str(port)})
    assert (status, out) == (2, b"")
    assert err == line.encode() + b"\n" + usage(http_port=str(port))


# --- the level setting -------------------------------------------------------

@pytest.mark.parametrize("args,env,text", [
    ([], {"LOGLEVEL": "warn"}, "warn"),
    ([], {"LOGLEVEL": " error"}, " error"),
    ([], {"LOGLEVEL": ""}, ""),
    (["-loglevel", "-http_port", "8080"], {}, "-http_port"),
    (["--loglevel=fatal"], {"LOGLEVEL": "info"}, "fatal"),
])
def test_unknown_level_is_fatal_on_stdout_in_the_configured_layout(args, env, text):
    status, out, err = run(args, env={"HTTP_PORT": str(free_port()), **env})
    assert (status, err) == (1, b"")
    assert_lines(out, [configured("fatal", "Unknown logging level %s. %s" % (text, LEVELS_HINT))])


@pytest.mark.parametrize("args,env", [
    ([], {}),  # debug by default
    ([], {"LOGLEVEL": "INFO"}),
    (["-loglevel=info"], {"LOGLEVEL": "error"}),
    (["--loglevel", "Debug"], {}),
])
def test_startup_entry_at_debug_and_info(args, env):
    with Relay(args, env=env) as relay:
        assert relay.get("/healthcheck").status == 200
        assert_lines(relay.stdout(), [startup_entry(relay.port)])
        assert relay.stderr() == b""


@pytest.mark.parametrize("args,env", [
    ([], {"LOGLEVEL": "warning"}),
    (["-loglevel", "ERROR"], {"LOGLEVEL": "debug"}),
])
def test_no_startup_entry_at_warning_and_error(args, env):
    with Relay(args, env=env) as relay:
        assert relay.get("/healthcheck").status == 200
        assert relay.log_lines() == []


# --- the port ----------------------------------------------------------------

@pytest.mark.parametrize("form", ["-http_port=%d", "--http_port=0x%x", "-http_port %d"])
def test_port_flag_wins_over_environment(form):
    port, other = free_port(), free_port()
    args = (form % port).split(" ")
    with Relay(args, env={"HTTP_PORT": str(other)}, port=port) as relay:
        assert relay.get("/healthcheck").status == 200
        assert_lines(relay.stdout(), [startup_entry(port)])
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", other), timeout=2).close()


def test_arguments_after_a_non_flag_are_ignored():
    with Relay(["serve", "-http_port", "1", "-x"]) as relay:
        assert relay.get("/healthcheck").status == 200
        assert_lines(relay.stdout(), [startup_entry(relay.port)])


def test_port_in_use_logs_entry_then_listen_error(held_port):
    status, out, err = run([], env={"HTTP_PORT": str(held_port)})
    assert (status, err) == (1, b"")
    assert_lines(out, [startup_entry(held_port),
                       configured("fatal", "listen tcp :%d: bind: address already in use" % held_port)])


def test_port_in_use_at_level_error_logs_only_the_fatal_entry(held_port):
    status, out, err = run(["-loglevel=error"], env={"HTTP_PORT": str(held_port)})
    assert (status, err) == (1, b"")
    assert_lines(out, [configured("fatal", "listen tcp :%d: bind: address already in use" % held_port)])


def test_default_port_is_80():
    # Port 80 is held here (or cannot be taken at all), so the relay never serves on it.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", 80))
            s.listen()
            reason = "address already in use"
        except OSError as e:
            reason = {errno.EADDRINUSE: "address already in use",
                      errno.EACCES: "permission denied"}[e.errno]
        status, out, err = run([])
    assert (status, err) == (1, b"")
    assert_lines(out, [startup_entry(80), configured("fatal", "listen tcp :80: bind: " + reason)])


@pytest.mark.parametrize("args,env,port", [
    ([], {"HTTP_PORT": "70000"}, 70000),
    (["-http_port=-1"], {}, -1),
    (["-http_port", "0x10000"], {}, 65536),
])
def test_port_outside_range_is_fatal(args, env, port):
    status, out, err = run(args, env=env)
    assert (status, err) == (1, b"")
    assert_lines(out, [startup_entry(port),
                       configured("fatal", "listen tcp: address %d: invalid port" % port)])


def test_open_file_soft_limit_is_raised_to_the_hard_limit():
    lowered = 256
    require_open_files(lowered + 1)  # room to raise it
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    relay = Relay()
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))  # inherited by the relay
    try:
        relay.__enter__()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        with open("/proc/%d/limits" % relay.proc.pid) as f:
            row = next(line for line in f if line.startswith("Max open files"))
    finally:
        relay.stop()
    assert row.split()[3:5] == [str(hard), str(hard)], row


def test_log_pipe_without_reader_ends_the_relay_by_the_broken_pipe_signal():
    # A log stream nobody reads ends the relay by SIGPIPE, as any Unix filter does,
    # while a client that hangs up is only an error on that connection's write.
    port = free_port()
    read_end, write_end = os.pipe()
    os.close(read_end)  # the start-up entry meets a pipe nobody reads
    proc = subprocess.Popen([BINARY], env=clean_env({"HTTP_PORT": str(port)}),
                            stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        status = proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert status == -signal.SIGPIPE


def test_failed_log_write_is_reported_and_serving_goes_on():
    port = free_port()
    with open("/dev/full", "wb") as full, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([BINARY], env=clean_env({"HTTP_PORT": str(port)}),
                                stdin=subprocess.DEVNULL, stdout=full, stderr=err)
        try:
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.02)
            assert proc.poll() is None, "relay ended with %d" % proc.returncode
        finally:
            proc.kill()
            proc.wait(timeout=10)
        err.seek(0)
        assert err.read().startswith(b"Failed to write to log, No space left on device\n")

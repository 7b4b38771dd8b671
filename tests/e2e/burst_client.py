"""Many concurrent callers of the relay, on raw sockets in one asyncio loop.

Each caller opens its own connection, sends one request and reads the reply's
status line, or leaves early (closes its socket) after `leave_after` seconds.
Every wait is bounded by `timeout`. The caller's process needs a descriptor per
caller: relay_harness.require_open_files() lifts its soft limit to the hard one.
"""

import asyncio
import collections


def request_bytes(target, keep_alive=True):
    connection = "" if keep_alive else "Connection: close\r\n"
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, connection)).encode()


class _Gate:
    """At most `n` holders at once. asyncio.Semaphore looks through all its
    waiters on every acquire, which thousands of callers make slow."""

    def __init__(self, n):
        self._tokens = asyncio.Queue()
        for _ in range(n):
            self._tokens.put_nowait(None)

    async def __aenter__(self):
        await self._tokens.get()

    async def __aexit__(self, *exc):
        self._tokens.put_nowait(None)


async def _one(port, raw, timeout, leave_after, connect_gate):
    try:
        async with connect_gate:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return "connect-failed:" + type(e).__name__
    try:
        writer.write(raw)
        await writer.drain()
        if leave_after is not None:
            await asyncio.sleep(leave_after)
            return "left"
        line = await asyncio.wait_for(reader.readline(), timeout)
        if not line:
            return "closed"
        parts = line.split(b" ", 2)
        return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else "garbled"
    except asyncio.TimeoutError:
        return "timeout"
    except OSError as e:
        return "error:" + type(e).__name__
    finally:
        writer.close()


async def _burst(port, raw, n, timeout, leave_after, connecting, concurrent):
    gate = _Gate(connecting)
    if not concurrent:
        return await asyncio.gather(*(_one(port, raw, timeout, leave_after, gate) for _ in range(n)))
    results = []

    async def worker():
        while len(results) < n:
            i = len(results)
            results.append(None)
            results[i] = await _one(port, raw, timeout, leave_after, gate)

    await asyncio.gather(*(worker() for _ in range(min(concurrent, n))))
    return results


def burst(port, target, n, timeout=60.0, leave_after=None, connecting=512, concurrent=None):
    """Runs `n` callers at once; returns a Counter of their outcomes (a status
    code, or a text such as "timeout", "closed" or "left"). At most
    `connecting` of them are connecting at any moment, so the listen backlog
    is never the limit; at most `concurrent` are under way, when given."""
    raw = request_bytes(target)
    results = asyncio.run(_burst(port, raw, n, timeout, leave_after, connecting, concurrent))
    return collections.Counter(results)

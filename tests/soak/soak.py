#!/usr/bin/env python3
"""Soak test for `ferrox connect`.

Starts ferrox-standin and a local HTTP/1.1 server on 127.0.0.1, signs in with
`ferrox login --interactive` in a temporary HOME and runs `ferrox connect`. Then it
sends public requests through the stand-in, 50 at a time, while the stand-in drops
the tunnel (SIGUSR1) and the local server resets some connections and answers
others slowly. Every request must come back with its own answer (the status and body
it asked for) or one of the error answers; ferrox must live through it, answer
again once the storm is over, stay under a memory bound and exit 0 on SIGINT.

Prints its figures and, as the last line, "N passed, M failed"; exits 1 on any
failure. Standard library only; everything listens on loopback.
"""

import argparse
import asyncio
import ctypes
import http
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

EMAIL = "soak@example.com"
PASSWORD = "soak-password"

# Texts of the answers that stand for a failure rather than the local server's answer.
FERROX_LOCAL_ERROR = b"local server error: "
FERROX_READ_ERROR = b"failed to read local response"

TARGET_RE = re.compile(r"/soak/(\d+)\?.*")
LOG_RE = re.compile(r" \S* /soak/(\d+)\?\S* \u2192 (\d+)$")

# The stand-in gives up on a tunnel's answer after this; a lost answer shows as a 504.
RESPONSE_TIMEOUT_S = 15
# Longest wait for one public answer: the stand-in answers within its timeout anyway.
ANSWER_LIMIT_S = RESPONSE_TIMEOUT_S + 20
# A worker that hears "tunnel not connected" pauses before its next request, so the
# minutes of a reconnect back-off are not spent on thousands of instant refusals.
DOWN_PAUSE_S = 0.25


class Stop:
    """Set on SIGINT or SIGTERM. Workers look at it too: wait_for in Python 3.11 can
    swallow a cancellation that meets a finished exchange."""

    requested = False


def pattern(ident, size):
    unit = b"id=%d " % ident
    return (unit * (size // len(unit) + 1))[:size]


class Plan:
    """One public request and what the local server does with it."""

    __slots__ = ("ident", "method", "status", "size", "delay", "stall", "reset", "body")

    def __init__(self, ident, rng, calm):
        self.ident = ident
        self.reset = not calm and rng.random() < 1 / 50
        slow = not calm and not self.reset and rng.random() < 1 / 20
        self.delay = rng.uniform(0.5, 1.0) if slow else 0
        # A slow answer waits either before its head or halfway through its body.
        self.stall = rng.choice(("head", "body"))
        self.method = "POST" if rng.random() < 0.3 else "GET"
        self.status = rng.choices((200, 201, 404, 500, 503), weights=(85, 4, 5, 3, 3))[0]
        r = rng.random()
        self.size = (rng.randint(100_000, 400_000) if r < 0.01 else
                     rng.randint(2_000, 64_000) if r < 0.10 else rng.randint(0, 2_000))
        self.body = b""
        if self.method == "POST":
            n = rng.randint(50_000, 200_000) if rng.random() < 0.01 else rng.randint(0, 4_000)
            # Every byte value, so the Base64 legs of the trip are tried on binary data.
            self.body = b"id=%d;" % ident + rng.randbytes(n)

    def target(self):
        return "/soak/%d?size=%d&status=%d&delay=%d&stall=%s&reset=%d" % (
            self.ident, self.size, self.status, int(self.delay * 1000), self.stall, self.reset)

    def answer(self):
        """The body the local server sends: a pattern naming the id, then the echo."""
        return pattern(self.ident, self.size) + self.body


class LocalServer:
    """The local server behind the tunnel: HTTP/1.1 with keep-alive."""

    def __init__(self, plans):
        self.plans = plans
        self.answered = set()  # ids whose whole answer was handed to the kernel
        self.visits = {}  # id to the number of times the request arrived
        self.resets = 0
        self.slow = 0
        self.connections = 0
        self.open = set()
        self.anomalies = []

    async def start(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]

    async def close(self):
        # Ends the handlers through an end of stream rather than by cancelling them.
        self.server.close()
        for writer in self.open:
            writer.transport.abort()
        await asyncio.sleep(0.1)

    def anomaly(self, text):
        if len(self.anomalies) < 20:
            self.anomalies.append(text)

    async def serve(self, reader, writer):
        self.connections += 1
        self.open.add(writer)
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except asyncio.IncompleteReadError:
                    return
                lines = head[:-4].decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                fields = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    fields[name.strip().lower()] = value.strip()
                if "transfer-encoding" in fields:
                    self.anomaly("request %s %s in chunks" % (method, target))
                    return
                length = int(fields.get("content-length", "0"))
                body = await reader.readexactly(length)
                match = TARGET_RE.fullmatch(target)
                plan = self.plans.get(int(match.group(1))) if match else None
                if plan is None or plan.target() != target or plan.method != method:
                    self.anomaly("unexpected request %s %s" % (method, target))
                    return
                self.visits[plan.ident] = self.visits.get(plan.ident, 0) + 1
                if plan.reset:
                    # An abortive close: the peer gets a reset, not an end of stream.
                    self.resets += 1
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                payload = pattern(plan.ident, plan.size) + body
                reason = http.HTTPStatus(plan.status).phrase
                out = (b"HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\n\r\n" % (plan.status, reason.encode(), len(payload))
                       ) + payload
                if plan.delay:
                    self.slow += 1
                    if plan.stall == "body":
                        cut = len(out) - len(payload) // 2
                        writer.write(out[:cut])
                        await writer.drain()
                        out = out[cut:]
                    await asyncio.sleep(plan.delay)
                writer.write(out)
                await writer.drain()
                self.answered.add(plan.ident)
                if fields.get("connection", "").lower() == "close":
                    return
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        except (ValueError, IndexError, asyncio.LimitOverrunError) as e:
            self.anomaly("malformed request: %r" % e)
        except asyncio.CancelledError:
            # Only at the end of a run stopped by a signal; Python 3.11 would print a
            # stack for every handler cancelled.
            pass
        finally:
            self.open.discard(writer)
            writer.close()


class PublicConnection:
    """One keep-alive connection to the stand-in's public listener."""

    def __init__(self, reader, writer, host):
        self.reader, self.writer, self.host = reader, writer, host

    @classmethod
    async def open(cls, port, host):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        return cls(reader, writer, host)

    def close(self):
        self.writer.transport.abort()

    async def exchange(self, plan):
        """Sends the request; returns (status, body, keep_alive)."""
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (plan.method, plan.target(), self.host)
        if plan.method == "POST":
            head += "Content-Type: application/octet-stream\r\n"
            head += "Content-Length: %d\r\n" % len(plan.body)
        self.writer.write(head.encode() + b"\r\n" + plan.body)
        await self.writer.drain()
        while True:
            raw = await self.reader.readuntil(b"\r\n\r\n")
            lines = raw[:-4].decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ", 2)[1])
            if status >= 200:
                break
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if "chunked" in fields.get("transfer-encoding", "").lower():
            body = bytearray()
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    while await self.reader.readuntil(b"\r\n") != b"\r\n":
                        pass
                    break
                body += await self.reader.readexactly(size)
                await self.reader.readexactly(2)
            body = bytes(body)
        elif "content-length" in fields:
            body = await self.reader.readexactly(int(fields["content-length"]))
        else:
            body = await self.reader.read()
            return status, body, False
        return status, body, fields.get("connection", "").lower() != "close"


class Tally:
    """Answers by kind, and the failures with a few examples each."""

    def __init__(self):
        self.kinds = {}
        self.passed = 0
        self.failed = 0
        self.examples = {}

    def ok(self, kind):
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        self.passed += 1

    def fail(self, kind, detail):
        self.kinds["failed: " + kind] = self.kinds.get("failed: " + kind, 0) + 1
        self.failed += 1
        shown = self.examples.setdefault(kind, [])
        if len(shown) < 5:
            shown.append(detail)


def show(body, limit=120):
    text = body[:limit].decode("latin-1")
    return repr(text + ("..." if len(body) > limit else ""))


def judge(plan, status, body, slug, local, tally, strict):
    """Files one answer under its kind. `strict`: only the answer itself will do."""
    where = "%s %s" % (plan.method, plan.target())
    if not plan.reset and status == plan.status and body == plan.answer():
        tally.ok("own answer")
        return "own"
    if not strict:
        if status == 502 and (body.startswith(FERROX_LOCAL_ERROR) or body == FERROX_READ_ERROR):
            # Made up by ferrox. Right for a reset connection, wrong where the local
            # server handed over its whole answer: that answer was there to pass on.
            if plan.ident in local.answered:
                tally.fail("ferrox 502 for an answer the local server sent",
                           "%s: %s" % (where, show(body)))
                return "failed"
            tally.ok("ferrox 502 (reset)" if plan.reset else "ferrox 502 (other)")
            return "ferrox"
        quoted = b'"' + slug.encode() + b'"'
        if status == 502 and body == b"tunnel " + quoted + b" is not connected\n":
            tally.ok("stand-in 502: not connected")
            return "down"
        if status == 502 and body == b"tunnel " + quoted + b" disconnected\n":
            tally.ok("stand-in 502: disconnected")
            return "gone"
        if status == 504 and body == b"tunnel " + quoted + b" did not answer in time\n":
            tally.ok("stand-in 504: no answer in time")
            return "timeout"
    found = re.match(rb"id=(\d+)[ ;]", body)
    if found and int(found.group(1)) != plan.ident:
        tally.fail("another request's answer",
                   "%s got the answer of id %s (status %d)" %
                   (where, found.group(1).decode(), status))
    else:
        tally.fail("wrong answer", "%s: status %d (asked %d), %d bytes %s" %
                   (where, status, plan.status, len(body), show(body)))
    return "failed"


async def run_requests(plans, port, host, slug, local, tally, concurrency, deadline, strict):
    """Sends the plans over `concurrency` keep-alive connections until done or the deadline."""
    queue = iter(plans)
    sent = 0

    async def worker():
        nonlocal sent
        conn = None
        for plan in queue:
            if time.monotonic() > deadline or Stop.requested:
                break
            sent += 1
            try:
                if conn is None:
                    conn = await asyncio.wait_for(PublicConnection.open(port, host), 10)
                status, body, keep = await asyncio.wait_for(conn.exchange(plan), ANSWER_LIMIT_S)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                    asyncio.LimitOverrunError, ValueError, IndexError) as e:
                tally.fail("no answer", "%s %s: %s" % (plan.method, plan.target(), repr(e)))
                if conn is not None:
                    conn.close()
                conn = None
                continue
            if not keep:
                conn.close()
                conn = None
            if judge(plan, status, body, slug, local, tally, strict) == "down":
                await asyncio.sleep(DOWN_PAUSE_S)
        if conn is not None:
            conn.close()

    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return sent


def pdeath_kill():
    # The children die with this script even when it is killed outright.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Child:
    """A program run in its own process group, output to files in the work folder."""

    def __init__(self, name, argv, env, work, stdin=subprocess.DEVNULL):
        self.name = name
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, env=env,
                                         start_new_session=True, preexec_fn=pdeath_kill)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.killpg(self.proc.pid, sig)

    async def wait(self, limit):
        """The exit status, or None when it still runs after `limit` seconds."""
        end = time.monotonic() + limit
        while self.proc.poll() is None and time.monotonic() < end:
            await asyncio.sleep(0.05)
        return self.proc.poll()

    def kill(self):
        # Only while unreaped: after that the group's number may belong to someone else.
        if self.alive():
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


async def wait_until(predicate, limit, child=None):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        if child is not None and not child.alive():
            return predicate()
        await asyncio.sleep(0.05)
    return predicate()


def tunnel_state(text):
    """(connections, disconnects) seen in `ferrox connect`'s standard output."""
    return text.count("Tunnel connected!"), len(re.findall(r"^Disconnected:", text, re.M))


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def tail(text, lines=15):
    return "\n".join("    " + l for l in text.splitlines()[-lines:])


async def soak(args, work, children, problems, tally):
    started = time.monotonic()
    rng = random.Random(args.seed)
    plans = [Plan(i, rng, args.calm) for i in range(args.requests)]
    probes = [Plan(i, rng, True) for i in range(args.requests, args.requests + args.probes)]
    local = LocalServer({p.ident: p for p in plans + probes})
    await local.start()
    try:
        return await soak_with(args, work, children, problems, plans, probes, local, tally, started)
    finally:
        await local.close()


async def soak_with(args, work, children, problems, plans, probes, local, tally, started):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["HOME"] = os.path.join(work, "home")
    os.mkdir(env["HOME"], 0o700)

    standin = Child("standin", [
        args.standin, "--api-listen", "127.0.0.1:0", "--public-listen", "127.0.0.1:0",
        "--account", EMAIL + ":" + PASSWORD, "--auto-approve",
        "--response-timeout", "%ds" % RESPONSE_TIMEOUT_S], env, work)
    children.append(standin)
    if not await wait_until(lambda: re.search(r"^public .*\n", standin.out(), re.M), 20, standin):
        problems.append("the stand-in did not start:\n" + tail(standin.out() + standin.err()))
        return
    api = re.search(r"^api (\S+)$", standin.out(), re.M).group(1)

    login = Child("login", [args.ferrox, "login", "--interactive", "--server", api], env, work,
                  stdin=subprocess.PIPE)
    children.append(login)
    login.proc.stdin.write(("%s\n%s\n" % (EMAIL, PASSWORD)).encode())
    login.proc.stdin.close()
    if await login.wait(60) != 0:
        problems.append("ferrox login failed:\n" + tail(login.out() + login.err()))
        return

    ferrox = Child("connect", [args.ferrox, "connect", "--port", str(local.port)], env, work)
    children.append(ferrox)
    if not await wait_until(lambda: re.search(r"URL: +\S+\n", ferrox.out()), 20, ferrox):
        problems.append("the tunnel did not come up:\n" + tail(ferrox.out() + ferrox.err()))
        return
    url = urllib.parse.urlsplit(re.search(r"URL: +(\S+)", ferrox.out()).group(1))
    host, slug, port = url.netloc, url.hostname.split(".")[0], url.port

    # Drops. ferrox waits 1, 2, 4, 8, 16, then 30 s before each new attempt and never
    # shortens the wait again, so drops every 3 s for the whole run would leave the
    # tunnel down for most of it. Signals at 3, 6, 9 and 12 s of load drop the tunnel
    # three times as a rule (the 12 s one lands in the 4 s back-off and finds no tunnel,
    # which the stand-in must take too); after 13 s it stays up for the rest.
    drops = 0
    load_start = time.monotonic()
    load_end = load_start + args.max_load_seconds
    done = asyncio.Event()

    async def dropper():
        nonlocal drops
        at = load_start + args.drop_every
        while args.drop_every > 0 and at <= load_start + args.drop_for:
            try:
                await asyncio.wait_for(done.wait(), at - time.monotonic())
                return
            except asyncio.TimeoutError:
                pass
            standin.signal(signal.SIGUSR1)
            drops += 1
            at += args.drop_every

    drop_task = asyncio.create_task(dropper())
    sent = await run_requests(plans, port, host, slug, local, tally, args.concurrency, load_end,
                              strict=False)
    load_seconds = time.monotonic() - load_start
    done.set()
    await drop_task

    # The storm is over: once the tunnel is back, every request gets its own answer.
    def reconnected():
        connected, disconnected = tunnel_state(ferrox.out())
        return connected > disconnected

    if not await wait_until(reconnected, 40, ferrox):
        problems.append("the tunnel did not come back after the drops")
    probed = 0
    if ferrox.alive() and reconnected():
        probed = await run_requests(probes, port, host, slug, local, tally, 10,
                                    time.monotonic() + 60, strict=True)

    rss_kb = peak_rss_kb(ferrox.proc.pid) if ferrox.alive() else 0
    if not ferrox.alive():
        problems.append("ferrox connect died (status %s):\n%s" %
                        (ferrox.proc.returncode, tail(ferrox.err())))
    else:
        ferrox.signal(signal.SIGINT)
        status = await ferrox.wait(10)
        if status != 0:
            problems.append("ferrox connect ended with status %s on SIGINT:\n%s" %
                            (status, tail(ferrox.err())))
    if args.max_rss_mb and rss_kb > args.max_rss_mb * 1024:
        problems.append("ferrox peak RSS %.1f MB is over the bound of %d MB" %
                        (rss_kb / 1024, args.max_rss_mb))

    standin.signal(signal.SIGTERM)
    if await standin.wait(10) != 0:
        problems.append("the stand-in ended with status %s:\n%s" %
                        (standin.proc.returncode, tail(standin.err())))

    # ferrox logs one line per request it answers: two for one id means two answers.
    seen = {}
    for line in ferrox.err().splitlines():
        m = LOG_RE.search(line)
        if m:
            seen[m.group(1)] = seen.get(m.group(1), 0) + 1
    twice = sorted((int(i) for i, n in seen.items() if n > 1))
    if twice:
        problems.append("ferrox answered %d requests more than once, e.g. ids %s" %
                        (len(twice), twice[:5]))
    for text in local.anomalies:
        problems.append("local server: " + text)

    connected, disconnected = tunnel_state(ferrox.out())
    print("soak: seed %d, %d in flight, load %.1f s (%.0f requests/s)" %
          (args.seed, args.concurrency, load_seconds, sent / max(load_seconds, 0.001)))
    print("requests: %d under load, %d after it" % (sent, probed))
    print("answers by kind:")
    for kind in sorted(tally.kinds):
        print("  %-48s %6d" % (kind, tally.kinds[kind]))
    print("local server: %d answers, %d resets, %d slow, %d connections" %
          (len(local.answered), local.resets, local.slow, local.connections))
    repeated = [i for i, n in local.visits.items() if n > 1]
    print("local server: %d requests arrived more than once (%d of them POST)" %
          (len(repeated), sum(1 for i in repeated if local.plans[i].method == "POST")))
    print("tunnel: %d drops sent, %d disconnects, %d connections (%d reconnects)" %
          (drops, disconnected, connected, max(connected - 1, 0)))
    print("ferrox: %d answers lost with a dropped tunnel (write errors)" %
          len(re.findall(r"^\S+ \S+ \[[^]]*\] write error: ", ferrox.err(), re.M)))
    print("ferrox peak RSS (VmHWM): %.1f MB (bound %s)" %
          (rss_kb / 1024, "%d MB" % args.max_rss_mb if args.max_rss_mb else "none"))
    print("wall time: %.1f s" % (time.monotonic() - started))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ferrox", required=True, help="the ferrox program")
    parser.add_argument("--standin", required=True, help="the ferrox-standin program")
    parser.add_argument("--requests", type=int, default=20_000, help="requests under load")
    parser.add_argument("--concurrency", type=int, default=50, help="requests in flight")
    parser.add_argument("--probes", type=int, default=50,
                        help="requests after the load that must all get their own answer")
    parser.add_argument("--drop-every", type=float, default=3, help="seconds; 0: no drops")
    parser.add_argument("--drop-for", type=float, default=13,
                        help="seconds of load during which the tunnel is dropped")
    parser.add_argument("--max-load-seconds", type=float, default=40,
                        help="stop sending new requests after this, however many are left")
    parser.add_argument("--max-rss-mb", type=int, default=0,
                        help="bound on ferrox's peak RSS; 0: report only")
    parser.add_argument("--seed", type=int, default=None,
                        help="chooses the requests and what the local server does with them")
    parser.add_argument("--calm", action="store_true",
                        help="no drops, resets or slow answers (to measure a calm run)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    if args.calm:
        args.drop_every = 0

    work = tempfile.mkdtemp(prefix="ferrox-soak.")
    children, problems = [], []
    tally = Tally()

    async def guarded():
        task = asyncio.current_task()
        loop = asyncio.get_running_loop()

        def stop():
            Stop.requested = True
            task.cancel()

        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop)
        await soak(args, work, children, problems, tally)

    try:
        asyncio.run(guarded())
    except asyncio.CancelledError:
        problems.append("stopped by a signal")
    except Exception as e:  # the figures so far are still worth printing
        problems.append("the soak test itself failed: %r" % e)
    finally:
        for child in children:
            child.kill()
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    for kind, shown in sorted(tally.examples.items()):
        print("FAILED %s, e.g.:" % kind)
        for detail in shown:
            print("  " + detail)
    for text in problems:
        print("FAILED " + text)
    failed = tally.failed + len(problems)
    print("%d passed, %d failed" % (tally.passed, failed))
    sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

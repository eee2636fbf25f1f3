"""Hostile local clients of the core's API, run inside the test's namespace:
`hostile.py ATTACK TOKEN [ARGS...]`. Every attack is bounded in time and
count, runs as the unprivileged user nobody (a hostile local user), and ends
by timing authorised requests made as root with the token; it prints one
JSON object with what it saw."""
import gzip
import json
import os
import resource
import socket
import sys
import threading
import time
import zlib

API = ("127.0.0.1", 47394)
NOBODY = 65534


def connect(timeout=5):
    s = socket.create_connection(API, timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def as_user(uid, fn, *args):
    """Runs fn in a child process with that user's identity; returns its result."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            out = json.dumps(fn(*args))
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            out = json.dumps({"child_error": repr(e)})
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data)


def read_reply(s, limit=30):
    """Status code of one reply, or None when the connection ended first."""
    s.settimeout(limit)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return int(data[9:12])


def request(token, path="/v1/state", method="GET", extra=b"", body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n".encode()
    if body or method == "POST":
        head += b"Content-Length: %d\r\n" % len(body)
    return head + extra + b"\r\n" + body


def authorised(token, n=20):
    """Latencies (s) of n GET /v1/state on fresh connections; None for a failure."""
    out = []
    for _ in range(n):
        t0 = time.monotonic()
        try:
            s = connect(timeout=10)
            s.sendall(request(token, extra=b"Connection: close\r\n"))
            code = read_reply(s, 10)
            s.close()
            out.append(time.monotonic() - t0 if code == 200 else None)
        except OSError:
            out.append(None)
    return out


def held(socks):
    """How many of the sockets the server has not closed."""
    open_ = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue
            open_ += 1  # data waiting (a reply): still open
        except BlockingIOError:
            open_ += 1
        except OSError:
            pass
    return open_


def raise_fd_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- attacks (run as nobody) -------------------------------------------------

def huge_header(mib, conns):
    """conns connections each sending a header line of mib MiB; the replies."""
    codes = []

    def one():
        s = connect(timeout=10)
        sent = 0
        try:
            s.sendall(b"GET /v1/state HTTP/1.1\r\nHost: x\r\nX-Fill: ")
            block = b"a" * 65536
            while sent < mib << 20:
                s.sendall(block)
                sent += len(block)
            codes.append(read_reply(s))
        except OSError:
            # The server refused early and closed: how far the client got.
            codes.append({"closed after": sent, "reply": read_reply(s, 1)})

    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"codes": codes}


def many_headers(count):
    s = connect(timeout=10)
    sent = 0
    try:
        s.sendall(b"GET /v1/state HTTP/1.1\r\nHost: x\r\n")
        batch = b"a: b\r\n" * 10000
        for _ in range(count // 10000):
            s.sendall(batch)
            sent += len(batch)
        return {"code": read_reply(s)}
    except OSError:
        return {"code": {"closed after": sent, "reply": read_reply(s, 1)}}


def idle(conns, seconds, token_unused=None):
    raise_fd_limit()
    socks = []
    refused = 0
    for _ in range(conns):
        try:
            socks.append(connect(timeout=5))
        except OSError:
            refused += 1
    time.sleep(0.5)
    kept = held(socks)
    time.sleep(max(0.0, seconds - 0.5))
    for s in socks:
        s.close()
    return {"kept": kept, "refused": refused}


def slowloris(conns, seconds):
    """conns connections sending their request one byte a second."""
    raise_fd_limit()
    socks = []
    for _ in range(conns):
        try:
            socks.append(connect(timeout=5))
        except OSError:
            pass
    line = b"GET /v1/state HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
    kept_at = {}
    t0 = time.monotonic()
    i = 0
    while time.monotonic() - t0 < seconds:
        for s in socks:
            try:
                s.send(line[i % len(line):i % len(line) + 1])
            except OSError:
                pass
        i += 1
        time.sleep(1)
        kept_at[round(time.monotonic() - t0)] = held(socks)
    for s in socks:
        s.close()
    return {"kept_at": kept_at}


# --- entry -------------------------------------------------------------------

def main():
    attack, token, *args = sys.argv[1:]
    result = {}
    if attack == "huge_header":
        result = as_user(NOBODY, huge_header, int(args[0]), int(args[1]))
    elif attack == "many_headers":
        result = as_user(NOBODY, many_headers, int(args[0]))
    elif attack == "bodies":
        # With the token: bodies over the limit however they are framed or encoded.
        big = b'{"cmd":"x","args":"' + b"a" * (int(args[0]) << 20) + b'"}'
        chunked = b"".join(b"%x\r\n" % len(big[i:i + 65536]) + big[i:i + 65536] + b"\r\n"
                           for i in range(0, len(big), 65536)) + b"0\r\n\r\n"
        bomb = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = b"\0" * (1 << 20)
        gz = b"".join(bomb.compress(zeros) for _ in range(int(args[1]))) + bomb.flush()
        cases = {
            "chunked": (f"POST /v1/api HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n").encode() + chunked,
            "identity": (f"POST /v1/api HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                         "Transfer-Encoding: identity\r\n\r\n").encode() + b"a" * 100000,
            "gzip": (f"POST /v1/api HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                     f"Content-Encoding: gzip\r\nContent-Length: {len(gz)}\r\n\r\n").encode() + gz,
            "declared": (f"POST /v1/api HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                         "Content-Length: 268435456\r\n\r\n").encode(),
            # Two lengths that disagree: which one ends the body is ambiguous.
            "two lengths": request(token, "/v1/api", "POST", b"Content-Length: 5\r\n"),
            "small gzip": (f"POST /v1/api HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                           "Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n").encode()
            % len(gzip.compress(b'{"cmd":"get_key"}')) + gzip.compress(b'{"cmd":"get_key"}'),
        }
        for name, raw in cases.items():
            s = connect(timeout=30)
            try:
                s.sendall(raw)
            except OSError:
                pass
            result[name] = read_reply(s)
            s.close()
    elif attack == "idle":
        holder = threading.Thread(target=lambda: result.update(
            as_user(NOBODY, idle, int(args[0]), float(args[1]))))
        holder.start()
        time.sleep(float(args[1]) / 2)
        result["authorised"] = authorised(token)
        holder.join()
    elif attack == "slowloris":
        holder = threading.Thread(target=lambda: result.update(
            as_user(NOBODY, slowloris, int(args[0]), float(args[1]))))
        holder.start()
        time.sleep(3)
        result["authorised"] = authorised(token)
        holder.join()
    elif attack == "pipelined":
        s = connect()
        s.sendall(request(token) + request(token, "/v1/nope") +
                  request(token, "/v1/disconnect", "POST") + b"GET /v1/state HTTP/1.1\r\n\r\n" +
                  request(token, "/v1/logs", extra=b"Connection: close\r\n"))
        data = b""
        s.settimeout(10)
        while chunk := s.recv(65536):
            data += chunk
        result["codes"] = [int(part[:3]) for part in data.split(b"HTTP/1.1 ")[1:]]
        result["logs"] = data.rsplit(b"\r\n\r\n", 1)[-1].decode()
    else:
        raise SystemExit(f"unknown attack {attack}")
    if "authorised" not in result:
        result["authorised"] = authorised(token, 5)
    print(json.dumps(result))


if __name__ == "__main__":
    main()

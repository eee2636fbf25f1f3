"""The local API and the data directory against hostile local users: the real
core in a namespace of the test's own, attacked by clients running as the
user nobody (tests/e2e/hostile.py). Each attack is bounded in time; the
outcome asserted is that the authorised client (root, with the token) is
still answered promptly, the core stays under its documented memory bound,
over-long requests get 413/431/400, a stop finishes in time, and no file
outside the data directory changes."""
import hashlib
import json
import os
import subprocess
import time

import pytest

from coreproc import core, proc_status  # noqa: F401 - the fixture

HOSTILE = os.path.join(os.path.dirname(__file__), "hostile.py")
MEMORY_BOUND_KIB = 64 * 1024  # README, "Local API"
PROMPT_S = 1.0  # an authorised request under attack; unloaded it takes about a millisecond

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces, users)")


def assert_prompt(result):
    lat = result["authorised"]
    assert None not in lat, f"authorised requests failed under attack: {lat}"
    assert max(lat) < PROMPT_S, f"authorised requests slow under attack: {lat}"


def assert_bounded(c):
    st = proc_status(c.pid())
    assert int(st["VmHWM"]) < MEMORY_BOUND_KIB, f"peak resident memory {st['VmHWM']} KiB"
    return st


def test_huge_and_numerous_headers_are_refused_early_within_the_memory_bound(core):
    c = core()
    # Eight connections each sending a 64 MiB header line; 4 million tiny headers.
    # The server answers 431 and closes once its buffer is full: a client
    # still sending sees the reply or the connection reset long before the
    # end of what it meant to send.
    r = c.attack("huge_header", 64, 8)
    for code in r["codes"]:
        assert code == 431 or code["closed after"] < 8 << 20 and code["reply"] in (431, None), r
    assert_prompt(r)
    r = c.attack("many_headers", 4_000_000)
    code = r["code"]
    assert code == 431 or code["closed after"] < 8 << 20 and code["reply"] in (431, None), r
    assert_prompt(r)
    assert_bounded(c)


def test_bodies_over_the_limit_however_framed_or_encoded(core):
    c = core()
    # A 256 MiB chunked body, a body to the end of the stream, a gzip body
    # inflating to 256 MiB, a declared 256 MiB body: refused, memory bounded.
    r = c.attack("bodies", 256, 256)
    assert r["chunked"] == 413, r
    assert r["identity"] == 400, r
    assert r["gzip"] == 413, r
    assert r["declared"] == 413, r
    assert r["two lengths"] == 400, r
    assert r["small gzip"] == 200, r  # a compressed body within the limit is read
    assert_prompt(r)
    assert_bounded(c)


@pytest.mark.parametrize("attack,args", [
    ("idle", (2000, 6)),          # 2,000 idle connections held for 6 s
    ("slowloris", (600, 13)),     # 600 connections sending a byte a second
])
def test_connection_floods_of_another_user_never_starve_the_authorised_client(core, attack, args):
    c = core()
    r = c.attack(attack, *args)
    assert_prompt(r)
    st = assert_bounded(c)
    assert int(st["Threads"]) < 32, st["Threads"]
    if attack == "idle":
        # One local user holds at most its share of the connections.
        assert r["kept"] <= 128, r
    else:
        # A request trickling in is cut at the whole-request deadline (10 s),
        # though every byte arrives well within any per-read timeout.
        kept = {int(k): v for k, v in r["kept_at"].items()}
        assert 0 < kept[5] <= 128, kept
        assert kept[max(kept)] == 0, kept


def test_pipelined_requests_are_all_answered_in_order(core):
    c = core()
    r = c.attack("pipelined")
    assert r["codes"] == [200, 404, 200, 401, 200], r
    assert "tunnel down reason=client_request" in r["logs"], r["logs"]


def test_stop_is_not_held_up_by_slow_or_idle_clients(core, tmp_path):
    c = core()
    holder = subprocess.Popen(
        ["ip", "netns", "exec", c.ns.name, "/usr/bin/python3", HOSTILE, "slowloris", c.token, "100",
         "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    idle = subprocess.Popen(
        ["ip", "netns", "exec", c.ns.name, "/usr/bin/python3", HOSTILE, "idle", c.token, "100",
         "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    poll = c.ns.popen("curl", "-s", "-m", "40", "-H", f"Authorization: Bearer {c.token}",
                      "http://127.0.0.1:47394/v1/state?wait=0", stdout=subprocess.PIPE, text=True)
    time.sleep(3)
    t0 = time.monotonic()
    assert c.stop(timeout=10) == 0, c.stderr()
    took = time.monotonic() - t0
    # The waiting long poll is answered, the rest cut.
    out, _ = poll.communicate(timeout=10)
    assert json.loads(out)["tunnel"] == "off"
    for p in (holder, idle):
        p.kill()
        p.wait()
    assert took < 3, f"stop took {took:.1f} s"


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def decoys(tmp_path):
    """Files and a directory outside the data directory with known hashes and modes."""
    d = tmp_path / "decoys"
    d.mkdir()
    (d / "dir").mkdir(mode=0o755)
    files = {}
    for name in ("passwd", "token", "state"):
        p = d / name
        p.write_text(f"decoy {name}\n")
        os.chmod(p, 0o644)
        files[str(p)] = sha(p)

    def check():
        for p, h in files.items():
            assert sha(p) == h, f"{p} changed"
            st = os.stat(p)
            assert (st.st_mode & 0o7777, st.st_uid) == (0o644, 0), p
        assert os.listdir(d / "dir") == [] and (os.stat(d / "dir").st_mode & 0o7777) == 0o755

    return d, check


@pytest.mark.parametrize("plant", [
    "ui.token", "state.json", "state.json.tmp", "secrets", "secrets/device-secret.bin", "data",
])
def test_links_planted_before_start_are_refused_and_never_followed(core, tmp_path, decoys, plant):
    d, check = decoys
    data = tmp_path / "data"
    (data / "secrets").mkdir(parents=True)
    target = d / "dir" if plant in ("secrets", "data") else d / "token"
    at = data if plant == "data" else data / plant
    if plant == "data":
        os.rmdir(data / "secrets")
        os.rmdir(data)
    elif at.exists():
        at.rmdir()
    os.symlink(target, at)
    c = core(up=False)
    assert c.proc.wait(timeout=10) == 1
    assert "refused: a symbolic link where a" in c.stderr(), c.stderr()
    check()


def test_a_data_directory_left_open_by_another_user_is_taken_back_whole(core, tmp_path, decoys):
    d, check = decoys
    data = tmp_path / "data"
    (data / "secrets").mkdir(parents=True)
    (data / "state.json").write_text('{"mode": 1}')
    for p in (data, data / "secrets", data / "state.json"):
        os.chown(p, 65534, 65534)
        os.chmod(p, 0o777)
    c = core()
    for p in (data, data / "secrets", data / "secrets" / "device-secret.bin", data / "state.json"):
        st = os.stat(p)
        assert st.st_uid == 0 and (st.st_mode & 0o077) == 0, (p, oct(st.st_mode), st.st_uid)
    # While it runs, a link in place of the temporary file of a save (only
    # root could plant one now) is replaced, not written through.
    os.symlink(d / "state", data / "state.json.tmp")
    r = c.ns.run("curl", "-s", "-m", "5", "-X", "POST", "-H", f"Authorization: Bearer {c.token}",
                 "http://127.0.0.1:47394/v1/disconnect", capture_output=True, text=True)
    assert json.loads(r.stdout)["want_on"] is False
    assert not os.path.islink(data / "state.json")
    assert json.load(open(data / "state.json"))["mode"] == 1
    assert c.stop() == 0
    check()

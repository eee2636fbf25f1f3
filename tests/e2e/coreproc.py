"""The real core in a namespace of a test's own, for the tests that talk to
its local API: started with a temporary data directory, stopped (or killed)
at the end of the test."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import BUILD

HELPER = os.path.join(BUILD, "src", "core", "pellux-helper")
PELLUXCTL = os.path.join(BUILD, "src", "ctl", "pelluxctl")
HOSTILE = os.path.join(os.path.dirname(__file__), "hostile.py")


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()[0] if v.split() else ""
    return out


class Core:
    def __init__(self, ns, tmp_path, data=None, env=None):
        self.ns = ns
        self.data = data or str(tmp_path / "data")
        self.err = open(tmp_path / "core.err", "a+")
        self.env = dict(os.environ, PELLUX_DATA_DIR=self.data,
                        PELLUX_MACHINE_KEY=str(tmp_path / "machine.key"),
                        PELLUX_UI_GROUP="pellux-test-absent", **(env or {}))
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("NOTIFY_SOCKET", None)
        self.proc = ns.popen(HELPER, "run", env=self.env, stdout=subprocess.DEVNULL,
                             stderr=self.err)
        self.token = None

    def wait_up(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                tok = open(os.path.join(self.data, "ui.token")).read()
                if len(tok) == 43 and "core 0.2.0 started" in self.logs():
                    self.token = tok
                    return self
            except (OSError, subprocess.CalledProcessError):
                pass
            time.sleep(0.05)
        raise AssertionError(f"core did not come up: {self.stderr()}")

    def logs(self):
        out = self.ns.run("curl", "-s", "-m", "5", "-H", f"Authorization: Bearer {self.read_token()}",
                          "http://127.0.0.1:47394/v1/logs", capture_output=True, text=True,
                          check=True).stdout
        return out

    def read_token(self):
        return open(os.path.join(self.data, "ui.token")).read()

    def pid(self):
        # ip netns exec execs the program: the child is the core itself.
        return self.proc.pid

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def attack(self, name, *args, timeout=120):
        r = self.ns.run("/usr/bin/python3", HOSTILE, name, self.token, *map(str, args),
                        capture_output=True, text=True, timeout=timeout, check=False)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def ctl(self, *args, timeout=60, user=None, env=None):
        """Runs pelluxctl in the core's namespace; its CompletedProcess (text)."""
        who = [] if user is None else ["setpriv", f"--reuid={user}", f"--regid={user}",
                                       "--clear-groups"]
        return subprocess.run(["ip", "netns", "exec", self.ns.name, *who, PELLUXCTL, *args],
                              env=env or self.env, capture_output=True, text=True,
                              timeout=timeout, check=False)

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise
        return self.proc.returncode


@pytest.fixture
def core(netns, tmp_path):
    """Factory: core(data=None, up=True) starts one in a fresh namespace."""
    started = []

    def start(data=None, up=True):
        c = Core(netns("api"), tmp_path, data)
        started.append(c)
        return c.wait_up() if up else c

    yield start
    for c in started:
        if c.proc.poll() is None:
            c.proc.kill()
            c.proc.wait()



"""pelluxctl against the real core in a namespace: each subcommand's output
and exit status for success and for the coded errors, a token the user may
not read, the core not running, and output without control characters when
it does not go to a terminal."""
import json
import os
import re
import subprocess
import time

import pytest

from coreproc import PELLUXCTL, core  # noqa: F401 - the fixture

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f]")


def plain(text):
    assert not CONTROL.search(text), repr(text)
    return text


def test_status_screen_and_raw_json(core):
    c = core()
    r = c.ctl("status")
    assert r.returncode == 0, r.stderr
    rows = dict(line.split(":", 1) for line in plain(r.stdout).splitlines())
    assert rows["Tunnel"].strip() == "off"
    assert rows["Backend"].strip() == "reachable (api_ok)"
    assert rows["Received"].strip() == "0 B" and rows["Connected for"].strip() == "-"
    assert rows["Device"].strip() == "not registered"
    assert rows["Update"].strip() == "none"
    assert rows["Mode"].strip().startswith("0 (")
    raw = c.ctl("status", "--json")
    assert raw.returncode == 0
    assert json.loads(raw.stdout)["tunnel"] == "off" and raw.stdout.endswith("}\n")


def test_without_a_running_core_or_a_readable_token(core, tmp_path):
    c = core()
    # Another user, the token's group not among its groups (the default group name).
    env = dict(c.env)
    env.pop("PELLUX_UI_GROUP")
    r = c.ctl("status", user=65534, env=env)
    assert r.returncode == 3
    assert r.stderr == (f"pelluxctl: cannot read {c.data}/ui.token: run as root or as a member "
                        "of the pellux group\n"), r.stderr
    assert c.stop() == 0
    r = c.ctl("status")
    assert r.returncode == 3
    assert r.stderr == ("pelluxctl: the core is not running (connection refused on "
                        "127.0.0.1:47394)\n"), r.stderr


def test_up_follows_to_the_coded_error_and_down_to_off(core, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    # A default route in the namespace (a veth pair whose ends both stay in
    # it) and a backend front on its own address where nothing listens: the
    # connect fails with the coded error the user sees.
    (data / "deployment.json").write_text(json.dumps(
        {"api_fronts": [{"domain": "api.pellux.test", "ips": ["10.99.0.1"]}],
         "doh_resolvers": []}))
    c = core(data=str(data), up=False)
    c.ns.run("sh", "-c", "ip link add pxa type veth peer name pxb && "
             "ip addr add 10.99.0.1/24 dev pxa && ip link set pxa up && ip link set pxb up && "
             "ip route add default via 10.99.0.2 dev pxa")
    c.wait_up()
    r = c.ctl("up", "--timeout", "60")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr == "pelluxctl: server_unreachable: Сервер Pellux недоступен\n"
    assert set(plain(r.stdout).splitlines()) <= {"off", "connecting"}, r.stdout
    d = c.ctl("down")
    assert (d.returncode, d.stdout) == (0, "off\n"), d.stderr
    assert json.loads(c.ctl("status", "--json").stdout)["want_on"] is False


def test_watch_and_logs_follow_changes(core):
    c = core()
    env = ["ip", "netns", "exec", c.ns.name]
    watch = subprocess.Popen(env + [PELLUXCTL, "watch"], env=c.env, stdout=subprocess.PIPE,
                             text=True)
    follow = subprocess.Popen(env + [PELLUXCTL, "logs", "-f"], env=c.env, stdout=subprocess.PIPE,
                              text=True)
    time.sleep(1)
    assert c.ctl("down").returncode == 0  # a status change and a log line
    time.sleep(2.5)
    for p in (watch, follow):
        p.terminate()
    out = plain(watch.communicate(timeout=10)[0]).splitlines()
    assert len(out) >= 2, out
    assert re.fullmatch(r"\d\d:\d\d:\d\d seq=0 tunnel=off mode=0 api_ok=true rx=0 B tx=0 B", out[0])
    assert int(re.search(r"seq=(\d+)", out[-1]).group(1)) > 0
    logs = plain(follow.communicate(timeout=10)[0]).splitlines()
    assert any(l.endswith(" core 0.2.0 started") for l in logs), logs
    assert logs[-1].endswith("tunnel down reason=client_request"), logs
    assert len(logs) == len(set(logs)), "a line printed twice"


def test_api_pass_through_results_and_refusals(core):
    c = core()
    r = c.ctl("api", "get_key")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"ok": False, "error": "not_allowed",
                                    "message": "Команда недоступна"}
    r = c.ctl("api", "main", '{"x": 1}')  # no backend here
    assert r.returncode == 1 and json.loads(r.stdout)["error"] == "server_unreachable"
    r = c.ctl("api", "main", "{broken")
    assert r.returncode == 2 and "ARGS-JSON is not JSON" in r.stderr


def test_update_commands_report_the_coded_errors(core):
    c = core()
    cases = [
        # (arguments, exit status, stdout, stderr)
        (["update", "check"], 2, "", "--version is required"),
        (["update", "check", "--version", "one.two"], 1, "update: none\n",
         "pelluxctl: bad_request: "),
        (["update", "check", "--version", "1.1.28"], 1, "update: none\n",
         "pelluxctl: no_network: "),  # no backend in this namespace
        (["update", "download"], 1, "update: none\n", "pelluxctl: no_update: "),
        (["update", "install"], 1, "update: none\n", "pelluxctl: not_ready: "),
    ]
    for args, status, out, err in cases:
        r = c.ctl(*args)
        assert (r.returncode, plain(r.stdout)) == (status, out), (args, r.stdout, r.stderr)
        assert err in r.stderr, (args, r.stderr)


def test_help_usage_and_completion(core):
    c = core(up=False)
    for args in (["--help"], ["up", "--help"], ["logs", "--help"], ["api", "--help"],
                 ["update", "--help"], ["update", "download", "--help"]):
        r = c.ctl(*args)
        assert r.returncode == 0 and "Usage" in r.stdout, (args, r.stdout, r.stderr)
    r = c.ctl("frobnicate")
    assert r.returncode == 2
    r = c.ctl("completion", "bash")
    assert r.returncode == 0
    script = r.stdout
    assert "complete -F _pelluxctl pelluxctl" in script
    for word in ("status", "up", "down", "watch", "logs", "api", "--json", "--follow", "update",
                 "check", "download", "install", "--version"):
        assert word in script, word
    # The script completes in bash as it should.
    probe = subprocess.run(["bash", "-c", script + '\nCOMP_WORDS=(pelluxctl lo); COMP_CWORD=1; '
                            '_pelluxctl; echo "${COMPREPLY[@]}"'], capture_output=True, text=True)
    assert probe.stdout.split() == ["logs"], probe


def test_settings_and_change_server(core):
    c = core()
    cases = [
        # (arguments, exit status, stderr)
        (["settings"], 2, "pelluxctl: nothing to change (see --help)\n"),
        (["settings", "--service", "yt"], 2, "NAME=on or NAME=off"),
        (["settings", "--mode", "5"], 1, "pelluxctl: bad_request: Неизвестный режим\n"),
        (["settings", "--site", "co.uk"], 1, "pelluxctl: bad_site: Это общий домен, а не сайт. "
         "Укажите сайт целиком, например example.co.uk\n"),
        (["settings", "--site", "localhost"], 1,
         "pelluxctl: bad_site: Похоже, это не адрес сайта. Пример: example.com\n"),
    ]
    for args, status, err in cases:
        r = c.ctl(*args)
        assert r.returncode == status, (args, r.stdout, r.stderr)
        assert err in r.stderr, (args, r.stderr)
    r = c.ctl("settings", "--mode", "2", "--site", "Пример.РФ", "--site", "www.example.com",
              "--service", "yt=on")
    assert r.returncode == 0, r.stderr
    rows = dict(line.split(":", 1) for line in plain(r.stdout).splitlines())
    assert rows["Mode"].strip().startswith("2 ("), rows
    assert rows["Sites"].strip() == "пример.рф, example.com", rows
    state = json.loads(c.ctl("status", "--json").stdout)
    assert (state["mode"], state["sites"]) == (2, ["пример.рф", "example.com"])
    assert json.loads(open(os.path.join(c.data, "state.json")).read())["services_on"] == {"yt": True}
    r = c.ctl("settings", "--clear-sites")
    assert r.returncode == 0 and json.loads(c.ctl("status", "--json").stdout)["sites"] == []
    # No backend in this namespace: the new configuration cannot be fetched.
    r = c.ctl("change-server")
    assert r.returncode == 1 and r.stderr.startswith("pelluxctl: server_unreachable: "), r.stderr
    assert "change_server: failed code=server_unreachable" in c.ctl("logs").stdout

"""Workers end with the main process, however it ends, and take its shared tables with them.

Protects a machine from an evaluation whose main process is killed (SIGKILL,
the out-of-memory killer): every worker of every path (per-cell and panel
factors; workers forked from the main process or started by a fork server)
is gone within a few seconds, the fork server and its helpers with them, and
the panel path's result table in ``/dev/shm`` is removed.  The main process
runs in a child of a subreaper, so the orphans are reaped where the test can
see them.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from vantrel.engine.shared import SHARED_MEMORY

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="subreaper and /proc are Linux's")

SLOW_FACTORS = {
    "cell": textwrap.dedent("""
        import time
        from vantrel.engine import factor

        @factor(window=1)
        def compute(feed, order_book_id, date):
            time.sleep(120)
            return 1.0
    """),
    "panel": textwrap.dedent("""
        import time
        from vantrel.engine import panel_factor

        @panel_factor(window=1)
        def compute_panel(panel):
            time.sleep(120)
            return panel.close
    """),
}

# The main process: an evaluation on 3 workers; with "forkserver" a thread
# runs first, so the pool cannot fork and starts its workers from a fork server.
MAIN = textwrap.dedent("""
    import sys, threading, time
    from vantrel.engine import evaluate
    factor, bundle, start = sys.argv[1:4]
    if start == "forkserver":
        threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
    evaluate(factor, bundle, "2023-06-01", "2023-12-29", workers=3)
""")

# Starts MAIN, waits for its workers, kills it, and says which of its descendants outlive it.
HARNESS = textwrap.dedent("""
    import ctypes, json, os, subprocess, sys, time

    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: orphans become our children

    def state(pid):
        try:
            with open("/proc/%d/stat" % pid) as handle:
                return handle.read().rsplit(")", 1)[1].split()
        except OSError:
            return None

    def descendants(root):
        children = {}
        for name in os.listdir("/proc"):
            fields = state(int(name)) if name.isdigit() else None
            if fields and fields[0] != "Z":
                children.setdefault(int(fields[1]), []).append(int(name))
        found, todo = [], [root]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        return found

    def tables(pid):
        return [name for name in os.listdir(sys.argv[1]) if name.startswith("vantrel-table-%d-" % pid)]

    main = subprocess.Popen([sys.executable, "-c", *sys.argv[2:]])
    workers, deadline = 3, time.monotonic() + 60
    while time.monotonic() < deadline and (len(descendants(main.pid)) < workers or sys.argv[3].endswith("panel.py")
                                           and not tables(main.pid)):
        time.sleep(0.1)
    time.sleep(1.0)  # every worker inside compute
    before, tables_before = descendants(main.pid), tables(main.pid)
    main.kill()
    main.wait()
    start = time.monotonic()
    alive = before
    while alive and time.monotonic() - start < 10:
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        alive = [pid for pid in before if (state(pid) or ["Z"])[0] != "Z"]
        time.sleep(0.05)
    for pid in alive:
        os.kill(pid, 9)
    print(json.dumps({"before": len(before), "alive": len(alive), "seconds": time.monotonic() - start,
                      "tables_before": tables_before, "tables_after": tables(main.pid)}))
""")


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("lifetime-sample")
    build_sample(root, seed=2)
    return root / "bundle"


@pytest.mark.parametrize("kind", ["cell", "panel"])
@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_sigkill_of_the_main_process_ends_every_worker_and_removes_its_table(tmp_path, bundle, kind, start):
    factor = tmp_path / "slow_{}.py".format(kind)
    factor.write_text(SLOW_FACTORS[kind])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", HARNESS, SHARED_MEMORY, MAIN, str(factor), str(bundle), start],
                         env=env, capture_output=True, text=True, timeout=120)
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report["before"] >= 3, report
    assert report["alive"] == 0 and report["seconds"] < 5, report
    if kind == "panel":
        assert len(report["tables_before"]) == 1, report
    assert report["tables_after"] == [], report

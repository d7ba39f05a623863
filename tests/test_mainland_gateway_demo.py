"""The main job: demo/demo.py runs a whole trading session through
MainlandGateway and stops everything it started."""

import os
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[1] / "demo" / "demo.py"


def run_demo(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, str(DEMO), *map(str, args)], capture_output=True, text=True,
                          timeout=180, env=env)


def test_session_from_ping_to_fees(tmp_path):
    plot = tmp_path / "bars.png"
    args = ["--plot", plot] if _have("matplotlib") else []
    proc = run_demo(*args)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = proc.stdout
    for expected in ("== security codes", "QMT Redis bridge ping ok: ", "SH.600000 order book",
                     "SH.600000 5Min: 48 bars", "SH.600000 15Min: 16 bars",
                     "event on qmt-redis-events: order", " filled -> gateway status SUBMITTED",
                     " cancelled -> gateway status CANCELLED", "BUY 100 SH.600000 @ ",
                     "gateway closed", "simulated agent stopped", "redis-server stopped"):
        assert expected in out, expected
    if args:
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_existing_redis_and_agent(redis_server, start_agent):
    start_agent(args=["--fill-delay", "0.5"])
    proc = run_demo("--redis-port", redis_server.port, "--no-agent",
                    *(["--redis-password", redis_server.password] if redis_server.password else []))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "started" not in proc.stdout and "BUY 100 SH.600000" in proc.stdout


def _have(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True

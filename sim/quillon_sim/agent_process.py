"""Runs the simulated QMT bridge agent as a separate process, for tests.

The child writes UTF-8 on every OS (UTF-8 mode, forced stdio encoding) and this
side reads it as UTF-8.  ``stop()`` first asks the agent to stop through Redis
(its private wake list), which works on Windows, where terminating a process is
a hard kill that runs none of its clean-up; only if that fails does it
terminate and then kill the child.
"""

from __future__ import annotations

import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from typing import List, Optional, Sequence

# The folder that holds the quillon_sim package (the repo's sim/ folder, or
# site-packages once installed), put on the child's path.
SIM_DIR = Path(__file__).resolve().parents[1]
READY_PREFIX = "quillon_sim QMT agent listening on "
STOP_LINE = "quillon_sim QMT agent stopped"
STOP_TOKEN = "stop"
PASSWORD_ENV = "QUILLON_SIM_REDIS_PASSWORD"


class AgentProcess:
    def __init__(self, port: int, host: str = "127.0.0.1", db: int = 5,
                 password: Optional[str] = None, key_prefix: str = "quillon:qmt",
                 allow_orders: bool = True, args: Sequence[str] = (),
                 startup_timeout: float = 15.0):
        self.host, self.port, self.db = host, port, db
        self.password = password
        self.key_prefix = key_prefix
        self.allow_orders = allow_orders
        self.args = list(args)
        self.startup_timeout = startup_timeout
        self.instance = uuid.uuid4().hex
        self.stopped_by: Optional[str] = None  # "request", "terminate" or "kill" once stopped
        self.proc: Optional[subprocess.Popen] = None
        self._reader: Optional[threading.Thread] = None
        self.startup_line: Optional[str] = None
        self.stdout_lines: List[str] = []
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._stderr = tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace")

    @property
    def prefix(self) -> str:
        return self.key_prefix.rstrip(":")

    @property
    def wake_key(self) -> str:
        return f"{self.prefix}:sim:wake:{self.instance}"

    @property
    def stop_line_seen(self) -> bool:
        return STOP_LINE in self.stdout_lines

    @property
    def pid(self) -> Optional[int]:
        return self.proc.pid if self.proc else None

    def argv(self) -> List[str]:
        argv = [sys.executable, "-X", "utf8", "-m", "quillon_sim.qmt_agent", "--host", self.host,
                "--port", str(self.port), "--db", str(self.db), "--key-prefix", self.key_prefix,
                "--instance", self.instance]
        if self.allow_orders:
            argv.append("--allow-orders")
        return argv + self.args

    def start(self) -> "AgentProcess":
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(SIM_DIR)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        env["PYTHONUNBUFFERED"] = "1"
        env["PYTHONUTF8"] = "1"
        env["PYTHONIOENCODING"] = "utf-8"
        env.pop(PASSWORD_ENV, None)
        if self.password:
            env[PASSWORD_ENV] = self.password  # kept off the command line
        # its own process group on Windows, so a Ctrl-Break can be sent to it alone
        flags = getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0) if os.name == "nt" else 0
        self.proc = subprocess.Popen(self.argv(), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr,
                                     text=True, encoding="utf-8", errors="replace", creationflags=flags)
        self._reader = threading.Thread(target=self._read_stdout, args=(self.proc.stdout,),
                                        name="agent-stdout", daemon=True)
        self._reader.start()
        deadline = time.monotonic() + self.startup_timeout
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.stop()
                raise RuntimeError(f"agent printed no startup line within "
                                   f"{self.startup_timeout}s; stderr:\n{self.stderr()}")
            if line is None:
                code = self.stop()
                raise RuntimeError(f"agent exited ({code}) before it was ready; "
                                   f"stderr:\n{self.stderr()}")
            if line.startswith(READY_PREFIX):
                self.startup_line = line
                return self

    def _read_stdout(self, stream) -> None:
        try:
            for line in stream:
                line = line.rstrip("\r\n")
                self.stdout_lines.append(line)
                self._lines.put(line)
        except (OSError, ValueError):  # closed under us by stop()
            pass
        self._lines.put(None)

    def stderr(self) -> str:
        self._stderr.flush()
        self._stderr.seek(0)
        text = self._stderr.read()
        self._stderr.seek(0, os.SEEK_END)
        return text

    def request_stop(self) -> bool:
        """Push the stop token onto the agent's wake list; False when Redis refused it."""
        try:
            import redis
        except ImportError:
            return False
        client = redis.Redis(host=self.host, port=self.port, db=self.db, password=self.password or None,
                             socket_connect_timeout=2.0, socket_timeout=2.0, protocol=2)
        try:
            pipe = client.pipeline(transaction=True)
            pipe.rpush(self.wake_key, STOP_TOKEN)
            pipe.expire(self.wake_key, 30)  # an agent that never pops it leaves nothing behind
            pipe.execute()
            return True
        except Exception:  # Redis down or unreachable: the fallbacks below still stop it
            return False
        finally:
            client.close()

    def _ctrl_break(self) -> bool:
        try:
            self.proc.send_signal(signal.CTRL_BREAK_EVENT)  # type: ignore[attr-defined]
            return True
        except (AttributeError, OSError, ValueError):
            return False

    def stop(self, timeout: float = 5.0) -> Optional[int]:
        """Stop the agent: a stop request, then (Windows) a Ctrl-Break, then
        terminate() and last kill(), each given ``timeout``; returns its exit status."""
        proc = self.proc
        if proc is None:
            return None
        if proc.poll() is None:
            steps = [("request", self.request_stop)]
            if os.name == "nt":
                steps.append(("ctrl-break", self._ctrl_break))
            steps += [("terminate", proc.terminate), ("kill", proc.kill)]
            for name, step in steps:
                if step() is False:
                    continue
                try:
                    proc.wait(timeout)
                    self.stopped_by = name
                    break
                except subprocess.TimeoutExpired:
                    pass
        self._drain_stdout()
        if proc.stdout:
            proc.stdout.close()
        return proc.returncode

    def _drain_stdout(self, timeout: float = 2.0) -> None:
        # the child's last lines (the stop line) are read once its output ends
        if self._reader is not None:
            self._reader.join(timeout)

    def close(self) -> Optional[int]:
        code = self.stop()
        self._stderr.close()
        return code

    def __enter__(self) -> "AgentProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

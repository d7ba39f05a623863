import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
# The plain-Python reference implementations: test oracles, and the other
# side of every benchmark.
sys.path.insert(0, str(Path(__file__).resolve().parent / "reference"))

from support.agent import AgentProcess  # noqa: E402
from support.redis_server import RedisServer  # noqa: E402


@pytest.fixture(scope="session")
def redis_server():
    with RedisServer() as server:
        yield server


@pytest.fixture
def redis_client(redis_server):
    client = redis_server.client(db=5)
    client.flushdb()
    yield client
    client.close()


@pytest.fixture
def make_link(redis_server):
    """QmtKvLink objects on the test server, closed at the end: make_link(**kwargs)."""
    from quillon.gateways.qmt.kv_link import QmtKvLink

    links = []

    def make(**kwargs):
        kwargs.setdefault("port", redis_server.port)
        link = QmtKvLink(**kwargs)
        links.append(link)
        return link

    yield make
    for link in links:
        link.close()


@pytest.fixture
def start_agent(redis_server, redis_client):
    """Start simulated agents on the test server: start_agent(allow_orders=..., args=[...])."""
    started = []

    def start(**kwargs):
        kwargs.setdefault("port", redis_server.port)
        kwargs.setdefault("password", redis_server.password)
        agent = AgentProcess(**kwargs).start()
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.close()


@pytest.fixture
def agent(start_agent):
    return start_agent()

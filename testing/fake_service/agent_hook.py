"""Meeting hook of the fake service that brokers meetings for real.

Load it with `fake_service.py --hook agent_hook.py`. For every create-meeting
request naming an agent the service knows, it starts the fake agent
(testing/fake_agent) on the request's free-form "request", waits for the
agent's meeting response and answers it as the meeting's "response". The
agent then reaches the program on its own. Meetings for unknown agents fall
back to the service's default (404).

Settings, read from the environment when the service starts:
  FAKE_AGENT       path of the fake_agent executable (required)
  FAKE_AGENT_ARGS  JSON list of further arguments for every agent, e.g.
                   ["--wrong-cert"] (default: none)
  FAKE_AGENT_DIR   folder for each meeting's request, response and agent
                   output (default: a temporary folder, removed at the end)

Each started agent is listed in the state member "fake_agents" (agent id,
process id, folder), so a test can read its output. The agents end with the
service: on SIGTERM they are stopped first, and each is bound to the
service's life by the parent-death signal.
"""

import atexit
import ctypes
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

RESPONSE_TIMEOUT_SECONDS = 30
PR_SET_PDEATHSIG = 1

_agent_binary = os.environ.get("FAKE_AGENT", "")
_agent_args = json.loads(os.environ.get("FAKE_AGENT_ARGS", "[]") or "[]")
_own_dir = not os.environ.get("FAKE_AGENT_DIR")
_base_dir = os.environ.get("FAKE_AGENT_DIR") or tempfile.mkdtemp(prefix="fake-agents-")
_agents = []
_agents_lock = threading.Lock()
_count = 0


def _die_with_parent():
    # Runs in the child before exec: end when the spawning thread ends. The
    # spawner below lives as long as the service.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except Exception:
        pass


# The parent-death signal follows the thread that started the child, and the
# service answers each request on a thread of its own: one long-lived thread
# starts every agent.
_spawn_requests = queue.Queue()


def _spawner():
    while True:
        argv, out_path, err_path, reply = _spawn_requests.get()
        try:
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                           preexec_fn=_die_with_parent, close_fds=True)
            reply.put(process)
        except Exception as error:  # reported to the request
            reply.put(error)


threading.Thread(target=_spawner, name="agent-spawner", daemon=True).start()


def _stop_agents():
    with _agents_lock:
        agents = list(_agents)
    for process in agents:
        if process.poll() is None:
            process.terminate()
    deadline = time.monotonic() + 5
    for process in agents:
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
    if _own_dir:
        shutil.rmtree(_base_dir, ignore_errors=True)


def _on_sigterm(signum, frame):
    _stop_agents()
    os._exit(0)


atexit.register(_stop_agents)
# Loaded by the service's main thread, where signal handlers can be set.
if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGTERM, _on_sigterm)


def _error(status, message):
    return status, {"error": {"message": message, "type": "fake_agent_error"}}


def handle_meeting(service, body):
    global _count
    agent_id = body.get("agent")
    if service.find("agents", agent_id) is None:
        return None
    if not _agent_binary:
        return _error(500, "FAKE_AGENT is not set")
    _count += 1
    folder = os.path.join(_base_dir, "meeting-%d" % _count)
    os.makedirs(folder, exist_ok=True)
    request_path = os.path.join(folder, "request.json")
    response_path = os.path.join(folder, "response.json")
    with open(request_path, "w", encoding="utf-8") as f:
        json.dump(body.get("request") or {}, f)
    argv = [_agent_binary, "--request", request_path, "--response", response_path, "--verbose"] + _agent_args
    reply = queue.Queue()
    _spawn_requests.put((argv, os.path.join(folder, "stdout"), os.path.join(folder, "stderr"), reply))
    process = reply.get()
    if isinstance(process, Exception):
        return _error(500, "cannot start the fake agent: %s" % process)
    with _agents_lock:
        _agents.append(process)
    service.state.setdefault("fake_agents", []).append({"agent": agent_id, "pid": process.pid, "dir": folder})

    # The agent writes its response whole (renamed into place).
    deadline = time.monotonic() + RESPONSE_TIMEOUT_SECONDS
    while not os.path.exists(response_path):
        if process.poll() is not None or time.monotonic() > deadline:
            with open(os.path.join(folder, "stderr"), encoding="utf-8", errors="replace") as f:
                tail = f.read()[-2000:]
            return _error(500, "the fake agent wrote no meeting response: " + tail)
        time.sleep(0.02)
    with open(response_path, encoding="utf-8") as f:
        response = json.load(f)
    return 200, {"object": "meeting", "response": response}

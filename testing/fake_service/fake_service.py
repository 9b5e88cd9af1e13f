#!/usr/bin/env python3
"""A stand-in for the remote-management service's REST API, for tests.

It serves the fourteen /v1 operations from in-memory teams, agents,
deployments and relays, checks the x-api-key header, records every raw
request, and can be told to answer the next request(s) on a route with a
scripted status, content type and body. It listens on 127.0.0.1 only.
See README.md in this folder for the command line and the control API.
"""

import argparse
import base64
import copy
import importlib.util
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BASE62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
NAMING_POLICIES = ("generated", "ask_during_installation", "use_hostname")
CONSENT_POLICIES = ("ask", "dont_ask")
DEFAULT_PAGE = 10
MAX_PAGE = 100
CONTROL_PREFIX = "/__control/"


class ApiError(Exception):
    """An error answer of the service: status, type and message."""

    def __init__(self, status, kind, message):
        super().__init__(message)
        self.status = status
        self.kind = kind
        self.message = message


def new_id(prefix):
    """prefix, "_" and 22 base-62 characters of a random 128-bit number."""
    value = secrets.randbits(128)
    digits = []
    for _ in range(22):
        value, digit = divmod(value, 62)
        digits.append(BASE62[digit])
    return prefix + "_" + "".join(reversed(digits))


def empty_state():
    return {
        "teams": [],
        "agents": [],
        "deployments": [],
        "relays": [],
        "agent_relays": {},
        "meeting_responses": {},
        "meetings": [],
    }


class Service:
    """The service's data and behaviour, shared by all request threads."""

    def __init__(self, api_key, state=None, hook=None):
        self.lock = threading.Lock()
        self.api_key = api_key
        self.state = empty_state()
        if state:
            self.state.update(copy.deepcopy(state))
        self.records = []
        self.scripts = []
        # A module that may define handle_meeting(service, body) and return
        # (status, answer object) to take over meeting creation, or None to
        # leave it to the default below.
        self.hook = hook

    # --- helpers over the state (call with the lock held)

    def team(self, team_id):
        for team in self.state["teams"]:
            if team.get("id") == team_id:
                return team
        return None

    def find(self, kind, object_id):
        for entry in self.state[kind]:
            if entry.get("id") == object_id:
                return entry
        return None

    @staticmethod
    def public(entry):
        """The record as the service shows it: without the fake's own "team" link."""
        out = dict(entry)
        out.pop("team", None)
        return out

    @staticmethod
    def page(entries, query, default_limit=DEFAULT_PAGE):
        limit = default_limit
        if "limit" in query:
            text = query["limit"][-1]
            try:
                limit = int(text)
            except ValueError:
                raise ApiError(400, "invalid_request_error", "limit: not an integer: %r" % text)
            if limit < 1 or limit > MAX_PAGE:
                raise ApiError(400, "invalid_request_error", "limit: must be between 1 and %d" % MAX_PAGE)
        start = 0
        if "starting_after" in query:
            cursor = query["starting_after"][-1]
            ids = [entry.get("id") for entry in entries]
            if cursor not in ids:
                raise ApiError(400, "invalid_request_error", "starting_after: no such object: %s" % cursor)
            start = ids.index(cursor) + 1
        chosen = entries[start:start + limit]
        return chosen, start + limit < len(entries)

    def require_team(self, query):
        if "team" not in query:
            raise ApiError(400, "invalid_request_error", "team: required")
        team_id = query["team"][-1]
        if self.team(team_id) is None:
            raise ApiError(404, "not_found_error", "no such team: %s" % team_id)
        return team_id

    # --- the operations

    def list_agents(self, query, body):
        team_id = self.require_team(query)
        agents = [a for a in self.state["agents"] if a.get("team") == team_id]
        chosen, more = self.page(agents, query)
        return 200, {"data": [self.public(a) for a in chosen], "has_more": more, "object": "list"}

    def search_agents(self, query, body):
        team_id = self.require_team(query)
        if "query" not in query:
            raise ApiError(400, "invalid_request_error", "query: required")
        needle = query["query"][-1].lower()
        hits = [a for a in self.state["agents"]
                if a.get("team") == team_id and needle in (a.get("name") or "").lower()]
        chosen, more = self.page(hits, {k: v for k, v in query.items() if k == "limit"})
        data = [{"id": a.get("id"), "name": a.get("name") or "", "object": "agent", "status": a.get("status")}
                for a in chosen]
        return 200, {"data": data, "has_more": more, "object": "list"}

    def move_dir(self, query, body):
        obj = self.json_object(body, {"current_dir": str, "new_dir": str, "team": str})
        current, new = obj["current_dir"], obj["new_dir"]
        for name, value in (("current_dir", current), ("new_dir", new)):
            if not (value.startswith("/") and value.endswith("/")):
                raise ApiError(400, "invalid_request_error", "%s: must start and end with /" % name)
        if self.team(obj["team"]) is None:
            raise ApiError(404, "not_found_error", "no such team: %s" % obj["team"])
        moved = 0
        for agent in self.state["agents"]:
            name = agent.get("name")
            if agent.get("team") == obj["team"] and isinstance(name, str) and name.startswith(current):
                agent["name"] = new + name[len(current):]
                moved += 1
        return 200, {"agents_moved": moved, "object": "move_dir_result"}

    def get_agent(self, agent_id):
        agent = self.find("agents", agent_id)
        if agent is None:
            raise ApiError(404, "not_found_error", "no such agent: %s" % agent_id)
        return 200, self.public(agent)

    def delete_agent(self, agent_id):
        agent = self.find("agents", agent_id)
        if agent is None:
            raise ApiError(404, "not_found_error", "no such agent: %s" % agent_id)
        self.state["agents"].remove(agent)
        return 200, {"deleted": True, "id": agent_id, "object": "agent"}

    def move_agent(self, agent_id, body):
        obj = self.json_object(body, {"name": str})
        agent = self.find("agents", agent_id)
        if agent is None:
            raise ApiError(404, "not_found_error", "no such agent: %s" % agent_id)
        if not obj["name"].startswith("/"):
            raise ApiError(400, "invalid_request_error", "name: must start with /")
        agent["name"] = obj["name"]
        return 200, self.public(agent)

    def list_deployments(self, query, body):
        team_id = self.require_team(query)
        deployments = [d for d in self.state["deployments"] if d.get("team") == team_id]
        chosen, more = self.page(deployments, query)
        return 200, {"data": [self.public(d) for d in chosen], "has_more": more, "object": "list"}

    def create_deployment(self, query, body):
        obj = self.json_object(body, {"name_prefix": str, "naming_policy": str, "team": str},
                               optional={"agent_settings": dict})
        if self.team(obj["team"]) is None:
            raise ApiError(404, "not_found_error", "no such team: %s" % obj["team"])
        if obj["naming_policy"] not in NAMING_POLICIES:
            raise ApiError(400, "invalid_request_error", "naming_policy: unknown value %r" % obj["naming_policy"])
        prefix = obj["name_prefix"]
        if not (prefix.startswith("/") and prefix.endswith("/")):
            raise ApiError(400, "invalid_request_error", "name_prefix: must start and end with /")
        deployment = {
            "created_at": int(time.time()),
            "id": new_id("dep"),
            "name_prefix": prefix,
            "naming_policy": obj["naming_policy"],
            "num_uses": 0,
            "object": "deployment",
        }
        if "agent_settings" in obj:
            settings = obj["agent_settings"]
            policy = settings.get("consent_policy")
            if policy is not None and policy not in CONSENT_POLICIES:
                raise ApiError(400, "invalid_request_error", "consent_policy: unknown value %r" % policy)
            deployment["agent_settings"] = {"consent_policy": policy} if policy is not None else {}
        stored = dict(deployment, team=obj["team"])
        self.state["deployments"].append(stored)
        return 200, deployment

    def get_deployment(self, deployment_id):
        deployment = self.find("deployments", deployment_id)
        if deployment is None:
            raise ApiError(404, "not_found_error", "no such deployment: %s" % deployment_id)
        return 200, self.public(deployment)

    def delete_deployment(self, deployment_id):
        deployment = self.find("deployments", deployment_id)
        if deployment is None:
            raise ApiError(404, "not_found_error", "no such deployment: %s" % deployment_id)
        self.state["deployments"].remove(deployment)
        return 200, {"deleted": True, "id": deployment_id, "object": "deployment"}

    def create_meeting(self, query, body):
        obj = self.json_object(body, {"agent": str}, optional={"relay_conns": list, "request": dict})
        self.state["meetings"].append(obj)
        if self.hook is not None and hasattr(self.hook, "handle_meeting"):
            answer = self.hook.handle_meeting(self, obj)
            if answer is not None:
                return answer
        if self.find("agents", obj["agent"]) is None:
            raise ApiError(404, "not_found_error", "no such agent: %s" % obj["agent"])
        response = self.state["meeting_responses"].get(obj["agent"], {})
        return 200, {"object": "meeting", "response": response}

    def get_relays(self, query, body):
        if "agent" not in query:
            raise ApiError(400, "invalid_request_error", "agent: required")
        agent_id = query["agent"][-1]
        if self.find("agents", agent_id) is None:
            raise ApiError(404, "not_found_error", "no such agent: %s" % agent_id)
        relays = self.state["agent_relays"].get(agent_id, self.state["relays"])
        return 200, {"data": relays, "object": "list"}

    def list_teams(self, query, body):
        chosen, more = self.page(self.state["teams"], query)
        return 200, {"data": [self.public(t) for t in chosen], "has_more": more, "object": "list"}

    def get_team(self, team_id):
        team = self.team(team_id)
        if team is None:
            raise ApiError(404, "not_found_error", "no such team: %s" % team_id)
        return 200, self.public(team)

    @staticmethod
    def json_object(body, required, optional=None):
        """The request body as a JSON object with members of the given types."""
        try:
            obj = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            raise ApiError(400, "invalid_request_error", "body is not JSON: %s" % exc)
        if not isinstance(obj, dict):
            raise ApiError(400, "invalid_request_error", "body is not a JSON object")
        for name, kind in required.items():
            if not isinstance(obj.get(name), kind):
                raise ApiError(400, "invalid_request_error", "%s: required %s" % (name, kind.__name__))
        for name, kind in (optional or {}).items():
            if name in obj and obj[name] is not None and not isinstance(obj[name], kind):
                raise ApiError(400, "invalid_request_error", "%s: must be %s" % (name, kind.__name__))
        return obj

    def route(self, method, segments, query, body):
        """Dispatches /v1/... to an operation; segments are percent-decoded."""
        n = len(segments)
        if n >= 2 and segments[0] == "v1":
            kind = segments[1]
            if kind == "agents":
                if n == 2 and method == "GET":
                    return self.list_agents(query, body)
                if n == 3 and segments[2] == "move_dir" and method == "POST":
                    return self.move_dir(query, body)
                if n == 3 and segments[2] == "search" and method == "GET":
                    return self.search_agents(query, body)
                if n == 3 and method == "GET":
                    return self.get_agent(segments[2])
                if n == 3 and method == "DELETE":
                    return self.delete_agent(segments[2])
                if n == 4 and segments[3] == "move" and method == "POST":
                    return self.move_agent(segments[2], body)
            elif kind == "deployments":
                if n == 2 and method == "GET":
                    return self.list_deployments(query, body)
                if n == 2 and method == "POST":
                    return self.create_deployment(query, body)
                if n == 3 and method == "GET":
                    return self.get_deployment(segments[2])
                if n == 3 and method == "DELETE":
                    return self.delete_deployment(segments[2])
            elif kind == "meetings":
                if n == 2 and method == "POST":
                    return self.create_meeting(query, body)
            elif kind == "relays":
                if n == 2 and method == "GET":
                    return self.get_relays(query, body)
            elif kind == "teams":
                if n == 2 and method == "GET":
                    return self.list_teams(query, body)
                if n == 3 and method == "GET":
                    return self.get_team(segments[2])
        raise ApiError(404, "not_found_error", "no route for %s %s" % (method, "/" + "/".join(segments)))

    def take_script(self, method, path):
        """The next scripted answer for this route, if any (lock held)."""
        for script in self.scripts:
            if script.get("method", method) == method and script["path"] == path:
                script["count"] -= 1
                if script["count"] <= 0:
                    self.scripts.remove(script)
                return script
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeService/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_service: " + (fmt % args) + "\n")

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_PATCH(self):
        self.handle_any()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body, content_type="application/json", extra_headers=(), truncate_to=None):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if truncate_to is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        if truncate_to is not None:
            # Promise the whole body, deliver a part of it, then hang up.
            self.wfile.write(body[:truncate_to])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def send_json(self, status, obj):
        self.send(status, json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))

    def send_error_json(self, status, kind, message):
        self.send_json(status, {"error": {"message": message, "type": kind}})

    def handle_any(self):
        body = self.read_body()
        raw_path = self.path
        path, _, raw_query = raw_path.partition("?")
        service = self.server.service
        if path.startswith(CONTROL_PREFIX):
            self.handle_control(path[len(CONTROL_PREFIX):], body)
            return

        record = {
            "request_line": self.raw_requestline.decode("latin-1").rstrip("\r\n"),
            "method": self.command,
            "target": raw_path,
            "path": path,
            "query": raw_query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_base64": base64.b64encode(body).decode("ascii"),
        }
        with service.lock:
            service.records.append(record)
            script = service.take_script(self.command, path)
        if script is not None:
            self.send_script(script)
            return

        key = self.headers.get("x-api-key")
        if key is None or key != service.api_key:
            self.send_error_json(401, "authentication_error", "invalid API key")
            return
        if self.command == "POST" and self.headers.get("Content-Type") != "application/json":
            self.send_error_json(415, "invalid_request_error", "Content-Type must be application/json")
            return
        try:
            segments = [urllib.parse.unquote(s, errors="strict") for s in path.split("/")[1:]]
        except UnicodeDecodeError:
            self.send_error_json(400, "invalid_request_error", "path is not UTF-8")
            return
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        try:
            with service.lock:
                status, answer = service.route(self.command, segments, query, body)
        except ApiError as err:
            self.send_error_json(err.status, err.kind, err.message)
            return
        self.send_json(status, answer)

    def send_script(self, script):
        delay = script.get("delay_seconds", 0)
        if delay:
            time.sleep(delay)
        if "body_base64" in script:
            body = base64.b64decode(script["body_base64"])
        else:
            body = script.get("body", "").encode("utf-8")
        self.send(script.get("status", 200), body,
                  content_type=script.get("content_type"),
                  extra_headers=[tuple(h) for h in script.get("headers", [])],
                  truncate_to=script.get("truncate_to"))

    def handle_control(self, action, body):
        service = self.server.service
        try:
            payload = json.loads(body.decode("utf-8")) if body else None
        except ValueError as exc:
            self.send_error_json(400, "control_error", "body is not JSON: %s" % exc)
            return
        with service.lock:
            if action == "ping" and self.command == "GET":
                answer = {"ok": True}
            elif action == "requests" and self.command == "GET":
                answer = {"requests": service.records}
            elif action == "requests" and self.command == "DELETE":
                service.records = []
                answer = {"ok": True}
            elif action == "script" and self.command == "POST":
                script = dict(payload)
                if "path" not in script:
                    self.send_error_json(400, "control_error", "script: path required")
                    return
                script.setdefault("count", 1)
                service.scripts.append(script)
                answer = {"ok": True}
            elif action == "state" and self.command == "GET":
                answer = service.state
            elif action == "state" and self.command == "POST":
                service.state = empty_state()
                service.state.update(payload or {})
                answer = {"ok": True}
            elif action == "api_key" and self.command == "POST":
                service.api_key = payload["api_key"]
                answer = {"ok": True}
            elif action == "reset" and self.command == "POST":
                service.state = empty_state()
                service.records = []
                service.scripts = []
                answer = {"ok": True}
            else:
                self.send_error_json(404, "control_error", "unknown control action %s %s" % (self.command, action))
                return
            text = json.dumps(answer, separators=(",", ":"))
        self.send(200, text.encode("utf-8"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def load_hook(path):
    found = importlib.util.spec_from_file_location("fake_service_hook", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def watch_parent(parent_pid):
    """Ends the process when the test that started it has gone."""
    while True:
        time.sleep(0.5)
        if os.getppid() != parent_pid:
            os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    parser.add_argument("--api-key", default="test-key", help="the accepted x-api-key value")
    parser.add_argument("--state", help="JSON file with the initial state")
    parser.add_argument("--hook", help="Python file with optional handle_meeting(service, body)")
    parser.add_argument("--exit-with-parent", action="store_true", help="exit when the parent process ends")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args()

    state = None
    if args.state:
        with open(args.state, encoding="utf-8") as f:
            state = json.load(f)
    hook = load_hook(args.hook) if args.hook else None

    server = Server(("127.0.0.1", args.port), Handler)
    server.service = Service(args.api_key, state, hook)
    server.verbose = args.verbose
    port = server.server_address[1]
    if args.port_file:
        temp = args.port_file + ".tmp"
        with open(temp, "w", encoding="ascii") as f:
            f.write("%d\n" % port)
        os.replace(temp, args.port_file)
    print("listening on http://127.0.0.1:%d" % port, flush=True)
    if args.exit_with_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A stand-in for the live speech service, for tests: a WebSocket server over TLS.

Usage: fake_speech_service.py --cert PEM --key KEY --record FILE [--script FILE]

Prints the port it listens on (127.0.0.1) as the first line of standard output.
Every event goes to the record file as one JSON object per line, flushed at once;
"conn" numbers the connections from 1 in the order they open:
  {"event": "handshake", "path": "/v1/listen?...", "headers": [[name, value], ...]}
  {"event": "message", "conn": 1, "kind": "binary" | "text", "size": bytes,
   "hex": "..." (messages up to 64 KiB) | "sha256": "..." (larger ones), "text": "..." (text only)}
  {"event": "sent", "conn": 1, "kind": "binary" | "text"}      a message of the script went out
  {"event": "stopped_reading", "conn": 1} / {"event": "resumed", "conn": 1}
  {"event": "signal"}                                           SIGUSR1 arrived
  {"event": "closed", "conn": 1, "code": 1000, "reason": "..."}

The script (JSON) says how to answer:
  "reject_status": 401          refuse every opening handshake with this HTTP status
  "rcvbuf": bytes               SO_RCVBUF of the listening socket (and so of every connection)
  "stop_reading_after_binary": N   stop reading a connection after its N-th binary message
  "on_open": [actions]          run once the handshake is done
  "on_binary": [actions]        run after the first binary message
  "on_text": [actions]          run after the first text message (e.g. the close-stream one)
  "on_signal": [actions]        run on every open connection when SIGUSR1 arrives
An action is one of
  {"text": "..."}               send a text message
  {"binary_hex": "..."}         send a binary message
  {"sleep": seconds}
  {"close": code, "reason": "..."}   closing handshake from the server's side
  {"drop": true}                cut the TCP connection without a closing handshake
  {"stall": true}               stop reading: nothing more is taken from the socket, so the
                                client's writes block once the kernel's buffers are full and
                                its close frame is never answered
  {"resume": true}              read again
  {"wait_unread": bytes}        wait until the kernel holds at least this many unread bytes of the
                                connection (so a write of the client's is under way)
  {"spawn": [actions]}          run these actions beside the ones that follow
The actions of one trigger run in order, beside the reading of further messages.
"""

import argparse
import array
import asyncio
import fcntl
import hashlib
import http
import json
import signal
import socket
import ssl
import sys
import termios

import websockets

HEX_LIMIT = 64 * 1024


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, **event):
        self._file.write(json.dumps(event) + "\n")
        self._file.flush()


class Reading:
    """Stops and resumes reading one connection at the TCP level.

    Pausing the TLS transport alone is not enough: Python's TLS layer goes on
    reading the socket into a buffer of its own (256 KiB), and the protocol
    above may resume it. So the socket transport under TLS is paused, and its
    resume_reading is held back until the script resumes.
    """

    def __init__(self, ws):
        self._raw = ws.transport._ssl_protocol._transport
        self._socket = ws.transport.get_extra_info("socket")
        self.stopped = False

    def unread_bytes(self):
        count = array.array("i", [0])
        fcntl.ioctl(self._socket.fileno(), termios.FIONREAD, count)
        return count[0]

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        self._raw.pause_reading()
        self._raw.resume_reading = lambda: None

    def resume(self):
        if not self.stopped:
            return
        self.stopped = False
        del self._raw.resume_reading
        self._raw.resume_reading()


class Connection:
    def __init__(self, number, ws, recorder, spawner):
        self.number = number
        self.ws = ws
        self.recorder = recorder
        self.reading = Reading(ws)
        self._spawner = spawner

    def spawn(self, actions):
        self._spawner(self, actions)

    def record(self, **event):
        self.recorder.write(conn=self.number, **event)

    def stop_reading(self):
        if not self.reading.stopped:
            self.reading.stop()
            self.record(event="stopped_reading")

    def resume_reading(self):
        if self.reading.stopped:
            self.reading.resume()
            self.record(event="resumed")


async def run_actions(connection, actions):
    try:
        await run_each(connection, actions)
    except websockets.ConnectionClosed:
        pass  # a script may go on sending after the client has closed


async def run_each(connection, actions):
    ws = connection.ws
    for action in actions:
        if "text" in action:
            await ws.send(action["text"])
            connection.record(event="sent", kind="text")
        elif "binary_hex" in action:
            await ws.send(bytes.fromhex(action["binary_hex"]))
            connection.record(event="sent", kind="binary")
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "close" in action:
            await ws.close(code=action["close"], reason=action.get("reason", ""))
        elif "drop" in action:
            ws.transport.abort()
        elif "stall" in action:
            connection.stop_reading()
        elif "resume" in action:
            connection.resume_reading()
        elif "wait_unread" in action:
            while connection.reading.unread_bytes() < action["wait_unread"]:
                await asyncio.sleep(0.01)
        elif "spawn" in action:
            connection.spawn(action["spawn"])
        else:
            raise ValueError("unknown action %r" % (action,))


def describe(message):
    if isinstance(message, bytes):
        data = message
        event = {"kind": "binary"}
    else:
        data = message.encode("utf-8")
        event = {"kind": "text", "text": message}
    event["size"] = len(data)
    if len(data) <= HEX_LIMIT:
        event["hex"] = data.hex()
    else:
        event["sha256"] = hashlib.sha256(data).hexdigest()
    return event


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--script")
    args = parser.parse_args()

    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    recorder = Recorder(args.record)
    tasks = set()
    connections = set()
    opened = 0

    def spawn(connection, actions):
        if not actions:
            return
        task = asyncio.ensure_future(run_actions(connection, actions))
        tasks.add(task)
        task.add_done_callback(tasks.discard)

    async def process_request(path, headers):
        recorder.write(event="handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        status = script.get("reject_status")
        if status:
            return http.HTTPStatus(status), [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def handler(ws, *unused):
        nonlocal opened
        opened += 1
        connection = Connection(opened, ws, recorder, spawn)
        connections.add(connection)
        spawn(connection, script.get("on_open"))
        binary_seen = 0
        text_seen = False
        stop_after = script.get("stop_reading_after_binary")
        try:
            async for message in ws:
                connection.record(event="message", **describe(message))
                if isinstance(message, bytes):
                    binary_seen += 1
                    if binary_seen == 1:
                        spawn(connection, script.get("on_binary"))
                    if stop_after is not None and binary_seen == stop_after:
                        connection.stop_reading()
                elif not text_seen:
                    text_seen = True
                    spawn(connection, script.get("on_text"))
        except websockets.ConnectionClosed:
            pass
        connections.discard(connection)
        connection.record(event="closed", code=ws.close_code, reason=ws.close_reason)

    def on_signal():
        recorder.write(event="signal")
        for connection in list(connections):
            spawn(connection, script.get("on_signal"))

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if script.get("rcvbuf"):
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, script["rcvbuf"])
    listener.bind(("127.0.0.1", 0))

    async def serve():
        asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, on_signal)
        server = await websockets.serve(handler, sock=listener, ssl=tls, process_request=process_request,
                                        compression=None, ping_interval=None, max_size=None)
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A stand-in for the live speech service, for tests: a WebSocket server over TLS.

Usage: fake_speech_service.py --cert PEM --key KEY --record FILE [--script FILE]

Prints the port it listens on (127.0.0.1) as the first line of standard output.
Every event goes to the record file as one JSON object per line, flushed at once;
each carries "t", the time of the monotonic clock in seconds (the clock of
CLOCK_MONOTONIC, so a test can compare it with its own steady clock), and each
but the handshake and the signal "connection", the connection's number from 0
in order of opening:
  {"event": "handshake", "path": "/v1/listen?...", "headers": [[name, value], ...]}
  {"event": "open"}
  {"event": "message", "kind": "binary" | "text", "size": bytes,
   "hex": "..." (messages up to 64 KiB) | "sha256": "..." (larger ones), "text": "..." (text only)}
  {"event": "sent", "kind": "binary" | "text"}      a message of the script went out
  {"event": "stopped_reading"} / {"event": "resumed"}
  {"event": "signal"}                                SIGUSR1 arrived
  {"event": "closed", "code": 1000, "reason": "..."}

The script (JSON) says how to answer:
  "reject_status": 401          refuse every opening handshake with this HTTP status
  "rcvbuf": bytes               SO_RCVBUF of the listening socket (and so of every connection)
  "stop_reading_after_binary": N   stop reading a connection after its N-th binary message
  "on_open": [actions]          run once the handshake is done
  "on_binary": [actions]        run after the first binary message
  "on_text": [actions]          run after the first text message (e.g. the close-stream one)
  "on_signal": [actions]        run on every open connection when SIGUSR1 arrives
  "audio_levels": true          binary messages (16-bit PCM) are recorded by their level
                                instead of their bytes: {"event": "message", "kind":
                                "binary", "samples": n, "peak": p, "squares": sum of
                                the squared samples, "clipped": samples at +-32767 or beyond}
  "audio_summary": true         binary messages are not recorded one by one; instead
                                {"event": "audio", "chunks": n, "bytes": total} for
                                messages 1, 33, 65, ... of each connection
  "onsets": {                   hears speech: a binary message (16-bit PCM) whose peak
    "peak": 8000,               reaches "peak" after at least "quiet_chunks" messages
    "quiet_chunks": 10,         below it (or as the first loud one) is an onset, recorded
    "transcripts": ["..."],     as {"event": "onset", "peak": p}; each onset, on whichever
    "confidence": 0.9           connection, is answered with a Results message holding
  }                             the next transcript of the list, recorded as
                                {"event": "results_sent", "text": "..."}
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
import time

import websockets

HEX_LIMIT = 64 * 1024


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, **event):
        event["t"] = time.monotonic()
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
        self.recorder.write(connection=self.number, **event)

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


def samples_of(pcm):
    samples = array.array("h")
    samples.frombytes(pcm[: len(pcm) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def peak_of(pcm):
    samples = samples_of(pcm)
    return max(max(samples), -min(samples)) if samples else 0


def levels_of(pcm):
    samples = samples_of(pcm)
    return {"samples": len(samples), "peak": peak_of(pcm), "squares": sum(s * s for s in samples),
            "clipped": sum(1 for s in samples if s >= 32767 or s <= -32767)}


class Onsets:
    """Speech onsets on every connection, answered with the scripted transcripts in turn."""

    def __init__(self, script):
        self.peak = int(script.get("peak", 8000))
        self.quiet_chunks = int(script.get("quiet_chunks", 10))
        self.transcripts = list(script.get("transcripts", []))
        self.confidence = float(script.get("confidence", 0.9))

    def next_results(self):
        if not self.transcripts:
            return None
        text = self.transcripts.pop(0)
        message = {"type": "Results", "is_final": True,
                   "channel": {"alternatives": [{"transcript": text, "confidence": self.confidence}]}}
        return text, json.dumps(message)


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
    audio_summary = bool(script.get("audio_summary", False))
    audio_levels = bool(script.get("audio_levels", False))
    onsets = Onsets(script["onsets"]) if "onsets" in script else None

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
        connection = Connection(opened, ws, recorder, spawn)
        opened += 1
        connections.add(connection)
        connection.record(event="open")
        spawn(connection, script.get("on_open"))
        binary_seen = 0
        total_bytes = 0
        text_seen = False
        stop_after = script.get("stop_reading_after_binary")
        quiet_run = onsets.quiet_chunks if onsets else 0
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    binary_seen += 1
                    total_bytes += len(message)
                    if audio_levels:
                        connection.record(event="message", kind="binary", **levels_of(message))
                    elif not audio_summary:
                        connection.record(event="message", **describe(message))
                    elif binary_seen % 32 == 1:
                        connection.record(event="audio", chunks=binary_seen, bytes=total_bytes)
                    if onsets:
                        peak = peak_of(message)
                        if peak < onsets.peak:
                            quiet_run += 1
                        else:
                            if quiet_run >= onsets.quiet_chunks:
                                connection.record(event="onset", peak=peak)
                                results = onsets.next_results()
                                if results:
                                    await ws.send(results[1])
                                    connection.record(event="results_sent", text=results[0])
                            quiet_run = 0
                    if binary_seen == 1:
                        spawn(connection, script.get("on_binary"))
                    if stop_after is not None and binary_seen == stop_after:
                        connection.stop_reading()
                else:
                    connection.record(event="message", **describe(message))
                    if not text_seen:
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

#!/usr/bin/python3
"""A stand-in for the live speech service, for tests: a WebSocket server over TLS.

Usage: fake_speech_service.py --cert PEM --key KEY --record FILE [--script FILE]

Prints the port it listens on (127.0.0.1) as the first line of standard output.
Every event goes to the record file as one JSON object per line, flushed at once;
each carries "t", the time of the monotonic clock in seconds (the clock of
CLOCK_MONOTONIC, so a test can compare it with its own steady clock), and each
but the handshake "connection", the connection's number from 0 in order of opening:
  {"event": "handshake", "path": "/v1/listen?...", "headers": [[name, value], ...]}
  {"event": "open"}
  {"event": "message", "kind": "binary" | "text", "hex": "...", "text": "..." (text only)}
  {"event": "closed", "code": 1000, "reason": "..."}

The script (JSON) says how to answer:
  "reject_status": 401          refuse every opening handshake with this HTTP status
  "on_open": [actions]          run once the handshake is done
  "on_binary": [actions]        run after the first binary message
  "on_text": [actions]          run after the first text message (e.g. the close-stream one)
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
  {"stall": true}               stop reading: the client's close frame is never answered
The actions of one trigger run in order, beside the reading of further messages.
"""

import argparse
import array
import asyncio
import http
import json
import ssl
import sys
import time

import websockets


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, **event):
        event["t"] = time.monotonic()
        self._file.write(json.dumps(event) + "\n")
        self._file.flush()


async def run_actions(ws, actions):
    try:
        await run_each(ws, actions)
    except websockets.ConnectionClosed:
        pass  # a script may go on sending after the client has closed


async def run_each(ws, actions):
    for action in actions:
        if "text" in action:
            await ws.send(action["text"])
        elif "binary_hex" in action:
            await ws.send(bytes.fromhex(action["binary_hex"]))
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "close" in action:
            await ws.close(code=action["close"], reason=action.get("reason", ""))
        elif "drop" in action:
            ws.transport.abort()
        elif "stall" in action:
            ws.transport.pause_reading()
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
    audio_summary = bool(script.get("audio_summary", False))
    audio_levels = bool(script.get("audio_levels", False))
    onsets = Onsets(script["onsets"]) if "onsets" in script else None
    connections = [0]

    def spawn(ws, actions):
        if not actions:
            return
        task = asyncio.ensure_future(run_actions(ws, actions))
        tasks.add(task)
        task.add_done_callback(tasks.discard)

    async def process_request(path, headers):
        recorder.write(event="handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        status = script.get("reject_status")
        if status:
            return http.HTTPStatus(status), [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def handler(ws, *unused):
        number = connections[0]
        connections[0] += 1
        recorder.write(event="open", connection=number)
        spawn(ws, script.get("on_open"))
        seen_binary = seen_text = False
        chunks = total_bytes = 0
        quiet_run = onsets.quiet_chunks if onsets else 0
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    chunks += 1
                    total_bytes += len(message)
                    if audio_levels:
                        recorder.write(event="message", kind="binary", connection=number, **levels_of(message))
                    elif not audio_summary:
                        recorder.write(event="message", kind="binary", hex=message.hex(), connection=number)
                    elif chunks % 32 == 1:
                        recorder.write(event="audio", chunks=chunks, bytes=total_bytes, connection=number)
                    if onsets:
                        peak = peak_of(message)
                        if peak < onsets.peak:
                            quiet_run += 1
                        else:
                            if quiet_run >= onsets.quiet_chunks:
                                recorder.write(event="onset", peak=peak, connection=number)
                                results = onsets.next_results()
                                if results:
                                    await ws.send(results[1])
                                    recorder.write(event="results_sent", text=results[0], connection=number)
                            quiet_run = 0
                    if not seen_binary:
                        seen_binary = True
                        spawn(ws, script.get("on_binary"))
                else:
                    recorder.write(event="message", kind="text", hex=message.encode("utf-8").hex(),
                                   text=message, connection=number)
                    if not seen_text:
                        seen_text = True
                        spawn(ws, script.get("on_text"))
        except websockets.ConnectionClosed:
            pass
        recorder.write(event="closed", code=ws.close_code, reason=ws.close_reason, connection=number)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    async def serve():
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=tls, process_request=process_request,
                                        compression=None, ping_interval=None, max_size=None)
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Short form of the recorder's events for make demo (scripts/demo.sh).

Reads tarvex-host's JSON lines on stdin and prints one line per second of
sync_chunk events (loudest level and mean voice activity of each track), the
session state and flags when they change, the network status when it changes
and every meeting stream status. Ends with a summary line that the demo test
reads: "recorded N chunks (S s) stream=STATUS".

    demo_events.py --service FILE   summarises the calls fake-voice printed to FILE
"""
import json
import sys

CHUNK_S = 0.128
CHUNKS_PER_LINE = 8  # 1.024 s


def say(text):
    print(text, flush=True)


def track(chunks, prefix):
    level = max(c[prefix + "_amplitude"] for c in chunks)
    vad = sum(c[prefix + "_vad"] for c in chunks) / len(chunks)
    bar = "#" * round(vad * 10)
    return f"{level:6.1f} dB  vad {vad:4.2f} {bar:<10}"


def on_off(value):
    return "on" if value else "off"


def service(path):
    pings = 0
    for line in open(path):
        call = json.loads(line)
        method = call.get("method", "").rsplit("/", 1)[-1]
        if method == "Ping":
            pings += 1
        elif method:
            kinds = {}
            for r in call["requests"]:
                kind = next(iter(r["decoded"] or {"undecoded": 0}))
                kinds[kind] = kinds.get(kind, 0) + 1
            parts = ", ".join(f"{n} {k}" for k, n in kinds.items())
            say(f"  {method}: {parts}; call status {call['status']['code'] if call['status'] else 'none'}")
    say(f"  Ping: {pings} calls")


def main():
    if sys.argv[1:2] == ["--service"]:
        return service(sys.argv[2])
    chunks = []
    total = 0
    last_session = {}
    last_network = None
    stream = "none"
    say("   time     microphone                    system")
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            event = json.loads(line)
            tag, body = next(iter(event.items()))
        except (ValueError, StopIteration, AttributeError):
            say(f"  ? {line[:120]}")
            continue
        if tag == "sync_chunk":
            chunks.append(body)
            total += 1
            if len(chunks) == CHUNKS_PER_LINE:
                t = body["duration"] / 1e9
                say(f"  {t:5.1f} s  mic {track(chunks, 'mic')}  sys {track(chunks, 'sys')}")
                chunks = []
        elif tag == "state":
            for sid, s in body.get("sessions", {}).items():
                if last_session.get(sid) != s:
                    last_session[sid] = s
                    rec = s["recorder_state"]
                    rec = rec if isinstance(rec, str) else json.dumps(rec)
                    say(f"  state    {sid}: {rec}, echo cancellation {on_off(s['echo_cancellation'])}, "
                        f"noise suppression {on_off(s['noise_suppression'])}")
            network = body.get("tarvex_voice_network")
            summary = None if network is None else (network.get("is_reachable"), network.get("error"))
            if network is not None and summary != last_network:
                last_network = summary
                reach = "reachable" if network.get("is_reachable") else "unreachable"
                extra = f", {network['latency_ms']} ms" if network.get("latency_ms") is not None else ""
                extra += f", {network['error']}" if network.get("error") else ""
                say(f"  network  speech service {reach}{extra}")
        elif tag == "meeting_state_update":
            stream = body["status"]
            extra = ""
            if body.get("state") is not None:
                extra = f", {len(body['state'].get('transcripts', []))} transcript(s)"
            if body.get("error"):
                extra += f", error: {body['error']}"
            say(f"  stream   {body['session_id']}: {stream}{extra}")
        elif tag == "check_result":
            granted = [k for k, v in body.items() if v is True]
            say(f"  check    granted: {', '.join(granted) if granted else 'nothing'}")
        else:
            say(f"  {tag:8} {json.dumps(body)[:100]}")
    say(f"recorded {total} chunks ({total * CHUNK_S:.3f} s) stream={stream}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes fuzz/seeds/<harness>/ from the string literals of the unit tests' fixtures, and
for the binary formats from frames built by their documented layout. Run it again when
the fixtures change; `make fuzz` starts every harness from these seeds."""
import glob
import hashlib
import os
import re
import shutil
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "seeds")

RAW = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESC = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]{1,2}", s[i + 2:])
                if m:
                    out.append(chr(int(m.group(0), 16)))
                    i += 2 + len(m.group(0))
                    continue
            out.append(ESC.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out).encode("utf-8", "surrogateescape")


def literals(patterns):
    found = []
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            text = open(path, encoding="utf-8", errors="replace").read()
            for m in RAW.finditer(text):
                found.append(m.group(2).encode())
            for m in PLAIN.finditer(RAW.sub("", text)):
                found.append(unescape(m.group(1)))
    return found


def write(harness, seeds):
    d = os.path.join(OUT, harness)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    seen = set()
    for s in seeds:
        if not s or s in seen or len(s) > 65536:
            continue
        seen.add(s)
        name = hashlib.sha1(s).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(s)
    print(f"{harness}: {len(seen)} seeds")


def u32(n):
    return struct.pack(">I", n)


def u64(n):
    return struct.pack(">Q", n)


def text(s):
    b = s.encode()
    return u32(len(b)) + b


jsonish = [s for s in literals(["tests/platform/*.cpp", "tests/net/*records*_test.cpp", "tests/term/contract_test.cpp"])
           if s[:1] in (b"{", b"[") or s.strip()[:1] in (b"{", b"[", b'"') or s in (b"null", b"true", b"1", b"-0.5")]
write("json_text", jsonish)

envelopes = [s for s in literals(["tests/daemon/*.cpp", "tests/e2e/*.cpp"]) if s.startswith(b"{") and b"kind" in s]
envelopes += [b'{"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}}',
              b'{"protocol_version":1,"kind":"spawn","payload":{"program":"/bin/sh","args":["-c","true"],"rows":24,"cols":80}}',
              b'{"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"aGk="}}',
              b'[1,"error",{"message":"no such session"}]']
write("local_frame", [u32(len(e)) + e for e in envelopes] + [b"".join(u32(len(e)) + e for e in envelopes[-4:])])

events = [s for s in literals(["tests/proto/*.cpp", "tests/msg/*.cpp", "tests/daemon/*.cpp"]) if b"<EVENT" in s]
write("event", [b"\x01\x90" + e for e in events] + [b"\x00\x50" + e for e in events[:20]])

frames = [(b"north", b"hello"), (b"", b""), (b"w\xc3\xa9st", b"<EVENT type=\"msg\" from=\"a\">x</EVENT>")]
frames += [(b"peer", s) for s in literals(["tests/msg/*.cpp"])[:30]]
write("msg_frame", [u32(len(f)) + f + b for f, b in frames])

write("contract", [s for s in literals(["tests/term/contract_test.cpp", "tests/live/*.cpp"])
                   if s.strip()[:1] in (b"{", b"[")])

write("manifest", [s for s in literals(["tests/runtime/*.cpp", "tests/runtime/*.h", "tests/qiv/*.cpp"])
                   if b"[adapter]" in s or b"[session" in s])

records = [s for s in literals(["tests/net/*.cpp", "tests/daemon/*.cpp"]) if s.startswith(b"{") and b'"' in s]
write("ndjson", [b"\x05\x00" + r + b"\n" for r in records] + [b"\x03\x41" + b"\n".join(records[:8]) + b"\n"])

tag = bytes(range(32))
pair = [
    b"\x00" + b"\x02" + u64(30),
    b"\x01" + text("home") + u64(12345),
    b"\x01" + text("home") + u64(12345) + text("laptop") + text("m-1"),
    b"\x02" + u64(7),
    b"\x03" + text("A" * 33),
    b"\x04" + text("B" * 33) + tag,
    b"\x05" + tag,
    b"\x06\x01",
    b"\x07" + bytes(20) + u64(3),
    b"\x07" + bytes(20) + u64(3) + u32(1) + text("ab" * 32) + text("node") + text("m-2")
    + text('{"ip":"10.0.0.1","port":4433}') + text("2026-01-01T00:00:00Z") + u64(2) + u32(1) + text("cd" * 32)
    + text("2026-01-02T00:00:00Z"),
]
write("pair_frame", pair)

proof = [b"\x00" + tag, b"\x01" + tag, b"\x02" + tag + u32(2) + text("home") + text("work"),
         b"\x03" + u32(2) + u64(1) + tag + u64(2) + tag]
write("seed_proof", proof)


def dns_name(dotted):
    return b"".join(bytes([len(l)]) + l for l in dotted.encode().split(b".")) + b"\0"


def dns_query(qid, dotted, qtype=16):
    return struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0) + dns_name(dotted) + struct.pack(">HH", qtype, 0x8001)


def dns_txt(qid, dotted, strings):
    rdata = b"".join(bytes([len(s)]) + s for s in strings) or b"\0"
    return (struct.pack(">HHHHHH", qid, 0x8400, 0, 1, 0, 0) + dns_name(dotted)
            + struct.pack(">HHIH", 16, 0x8001, 120, len(rdata)) + rdata)


node = "0123456789abcdef0123456789abcdef.fedcba9876543210fedcba9876543210.qiv.local"
mdns = [dns_query(1, node), dns_query(0x1234, node, 255), dns_query(2, "A.B.Qiv.Local"),
        dns_txt(7, node, [b"ip=10.1.2.3:4433", b"ip=[fe80::1]:4433"]), dns_txt(8, node, []),
        dns_txt(9, node, [b"ip=127.0.0.1:1", b"port=1", b"ip=nonsense"]),
        # The answer's name compressed: a pointer back at the question's.
        struct.pack(">HHHHHH", 1, 0x8400, 1, 1, 0, 0) + dns_name("abc.local") + struct.pack(">HH", 16, 1)
        + b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 120, 4) + b"\3x=y"]
mdns += [s for s in literals(["tests/net/mdns_test.cpp"]) if len(s) >= 12 and s[:1] == b"\0"]
write("mdns", mdns)

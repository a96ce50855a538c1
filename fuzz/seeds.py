#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpus (fuzz/corpus/seed-*).

Each seed is a script for fuzzPanelInput (see PanelInputFuzz.h): a set-up
byte, then steps. The frames are the protocol's own examples: the status
reply, record replies, the clock reply and the acknowledgements, the short
"1297" reply, junk before replies, backspaces and fragments.
"""
import os
import sys


def checksum(payload: bytes) -> int:
    s = 0
    for b in payload:
        s ^= b
        s = ((s << 1) | (s >> 7)) & 0xFF
    return s


def reply(payload: str, good=True, end=b"\r\n") -> bytes:
    p = payload.encode("cp1251")
    cs = checksum(p) if good else checksum(p) ^ 0x5A
    return b"$" + p + b"%02X" % cs + end


def chunk(data: bytes) -> bytes:
    out = b""
    while True:
        piece, data = data[:255], data[255:]
        out += bytes([0, len(piece)]) + piece
        if not data:
            return out


def chunks(data: bytes, size: int) -> bytes:
    return b"".join(chunk(data[i:i + size]) for i in range(0, len(data), size))


TICK = bytes([10])
def press(n): return bytes([11, n])
def refuse(on): return bytes([12, 1 if on else 0])
CLOCK_SYNC = bytes([13])
DELETE = bytes([14])
def log(on): return bytes([15, 1 if on else 0])

STATUS = "c +00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03"
assert reply(STATUS)[-4:-2] == b"8D"
SHORT = reply("c 12")
assert SHORT == b"$c 1297\r\n"
RECORD = "d 21/11/10 09:05:03 5A +00EB"

seeds = {
    "status": b"\x00" + chunk(reply(STATUS)),
    "status-ru-log": b"\x03" + chunk(reply(STATUS)),
    "status-bytewise": b"\x00" + chunks(reply(STATUS), 1),
    "short-reply": b"\x00" + chunk(SHORT),
    "short-split": b"\x00" + chunk(b"$c 12") + chunk(b"97\r\n"),
    "cr-lf-split": b"\x00" + chunk(b"$c 1297\r") + chunk(b"\n"),
    "junk-line-before": b"\x00" + chunk(b"junk\r\n" + SHORT),
    "junk-before-dollar": b"\x00" + chunk(b"xy" + SHORT),
    "two-replies-one-chunk": b"\x00" + chunk(SHORT + SHORT) + chunk(b""),
    "lf-only-end": b"\x00" + chunk(b"$c 1297\n") + chunk(SHORT),
    "wrong-checksum": b"\x00" + chunk(reply(STATUS, good=False)),
    "upper-and-unknown-letters": b"\x00" + chunk(reply("C 12") + reply("x 12") + SHORT)
    + chunk(b"") + chunk(b""),
    "short-fragments": b"\x00" + chunk(b"$\r\n") + chunk(b"$c\r\n") + chunk(b"$c \r\n")
    + chunk(b"$c 1\r\n") + chunk(SHORT),
    "backspaces": b"\x00" + chunk(b"ab\x08c") + chunk(b"\x08\x08x") + chunk(b"a\x08b")
    + chunk(b"\r\n\x08") + chunk(b"$c 12\x08\x0812") + chunk(b"97\r\n"),
    "backspace-empty-terminal": b"\x04" + chunk(b"\x08") + chunk(b"\x08\x08"),
    "records": b"\x00" + chunk(reply(STATUS))
    + b"".join(chunk(reply(RECORD)) for _ in range(5)) + chunk(reply(STATUS)),
    "records-watchdog": b"\x00" + chunk(reply(STATUS)) + chunk(reply(RECORD)) + TICK
    + chunk(reply(RECORD)) + chunk(reply(STATUS)),
    "record-without-load": b"\x00" + chunk(reply(RECORD)) + chunk(reply(RECORD)),
    "clock-reply": b"\x00" + chunk(reply("a 21/11/10 09:05:03")) + chunk(reply("a ")),
    "acks": b"\x00" + b"".join(chunk(reply(l + " ")) for l in "befgh"),
    "setting-buttons": b"\x00" + chunk(reply(STATUS))
    + b"".join(press(n) + chunk(reply(l + " "))
               for n, l in [(1, "f"), (2, "f"), (3, "f"), (4, "f"), (5, "e"), (6, "e"),
                            (7, "e"), (8, "e"), (9, "h"), (10, "h"), (11, "h"), (12, "h"),
                            (0, "c"), (13, "c")]),
    "clock-sync-delete": b"\x00" + CLOCK_SYNC + chunk(SHORT) + chunk(reply("b "))
    + DELETE + chunk(SHORT) + chunk(reply("g ")),
    "refused-writes": b"\x00" + refuse(True) + chunk(SHORT) + TICK + chunk(reply("e "))
    + chunk(reply("a 21/11/10 09:05:03")) + refuse(False) + TICK + chunk(SHORT),
    "not-started": b"\x04" + chunk(SHORT) + TICK + chunk(SHORT),
    "log-toggle": b"\x00" + log(True) + chunk(b"a\rb\nc\r\n") + log(False) + chunk(SHORT),
    "terminal-trim": b"\x00" + chunks(b"0123456789ABCD\r\n" * 1100, 255) + chunk(SHORT),
    "reply-buffer-bound": b"\x00" + chunks(b"$" + b"x" * 5000, 255) + chunk(b"\r\n" + SHORT),
    "cyrillic-bytes": b"\x02" + chunk(bytes(range(128, 256))[:255]) + chunk(SHORT),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds written to {out}")

#!/usr/bin/env python3
"""Writes the seed corpus of the PgMessage fuzz target: server answers as the engine meets
them, each file one mode byte (request and chunk size, see PgMessage_fuzz.cpp) followed by
backend messages. Run from anywhere; it writes next to itself."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "PgMessage")


def msg(t, body=b""):
    return t.encode() + struct.pack(">i", len(body) + 4) + body


def cstr(s):
    return s.encode() + b"\0"


def rowdesc(cols):
    b = struct.pack(">h", len(cols))
    for name, oid in cols:
        b += cstr(name) + struct.pack(">ihihih", 0, 0, oid, -1, -1, 0)
    return msg("T", b)


def datarow(vals):
    b = struct.pack(">h", len(vals))
    for v in vals:
        if v is None:
            b += struct.pack(">i", -1)
        else:
            b += struct.pack(">i", len(v)) + v
    return msg("D", b)


def fields(t, pairs):
    return msg(t, b"".join(k.encode() + cstr(v) for k, v in pairs) + b"\0")


Z = msg("Z", b"I")
ZT = msg("Z", b"T")

seeds = {
    "simple_rows": bytes([0]) + rowdesc([("a", 23), ("b", 25)]) + datarow([b"\0\0\0\1", b"text"])
    + datarow([None, b""]) + msg("C", cstr("SELECT 2")) + Z,
    "error_fields": bytes([0]) + fields("N", [("S", "NOTICE"), ("V", "NOTICE"), ("C", "00000"), ("M", "n")])
    + fields("E", [("S", "FEHLER"), ("V", "ERROR"), ("C", "23505"), ("M", "dup"), ("D", "Key (id)=(1)"),
                   ("H", "h"), ("P", "12"), ("W", "w"), ("F", "f.c"), ("L", "77"), ("R", "r"), ("q", "x")]) + Z,
    "fatal": bytes([0]) + fields("E", [("S", "FATAL"), ("C", "57P01"), ("M", "terminating")]),
    "old_fatal": bytes([0]) + b"EFATAL:  unsupported frontend protocol\n\0",
    "params_notify": bytes([6]) + msg("S", cstr("DateStyle") + cstr("ISO, MDY"))
    + msg("K", struct.pack(">ii", 42, 7)) + msg("A", struct.pack(">i", 9) + cstr("chan") + cstr("payload")) + Z,
    "cursor_block": bytes([1]) + msg("C", cstr("DECLARE CURSOR")) + rowdesc([("g", 23)])
    + b"".join(datarow([str(i).encode()]) for i in range(3)) + msg("C", cstr("FETCH 3")) + ZT
    + rowdesc([("g", 23)]) + datarow([b"4"]) + msg("C", cstr("FETCH 1")) + ZT + Z,
    "prepare_query": bytes([2]) + msg("1") + msg("t", struct.pack(">hi", 1, 25)) + rowdesc([("x", 25)])
    + msg("3") + msg("3") + Z + msg("1") + msg("t", struct.pack(">hi", 1, 25)) + rowdesc([("x", 25)])
    + msg("2") + datarow([b"v"]) + msg("s") + ZT + Z,
    "prepare_insert": bytes([3]) + msg("1") + msg("t", struct.pack(">hi", 1, 23)) + msg("n") + Z + msg("2")
    + msg("C", cstr("INSERT 0 1")) + Z + Z,
    "copy_in": bytes([0]) + msg("G", b"\0" + struct.pack(">hh", 1, 0))
    + fields("E", [("S", "ERROR"), ("C", "57014"), ("M", "COPY from stdin failed")]) + Z + Z,
    "result_set": bytes([4]) + rowdesc([("version", 25)]) + datarow([b"PostgreSQL 15.0"]) + msg("C", cstr("SELECT 1")) + Z + Z,
    "multi_result": bytes([0]) + rowdesc([("a", 23)]) + datarow([b"1"]) + msg("C", cstr("SELECT 1"))
    + rowdesc([("b", 25), ("c", 25)]) + datarow([b"x", b"y"]) + msg("C", cstr("SELECT 1")) + msg("I") + Z + Z,
    "chunked_rows": bytes([0 | (3 << 3)]) + rowdesc([("a", 25), ("b", 701), ("c", 20)])
    + datarow([b"hello world", b"\x3f\xf0\0\0\0\0\0\0", b"\0\0\0\0\0\0\0\5"]) + msg("C", cstr("SELECT 1")) + Z + Z,
    "bad_length": bytes([0]) + b"Z\0\0\0\3" + Z,
    "huge_length": bytes([0]) + rowdesc([("a", 23)]) + b"D\x7f\xff\xff\xff" + Z,
    "ping": bytes([5]) + Z,
    "unexpected": bytes([0]) + msg("H", b"\0\0\0") + Z,
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds written to {OUT}")

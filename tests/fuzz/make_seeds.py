#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, each file one mode byte followed by what a
server sends: PgMessage (server answers as the engine meets them, see PgMessage_fuzz.cpp),
PgAuth (authentication requests and SCRAM messages, see PgAuth_fuzz.cpp) and PgMessage20
(what a protocol 2.0 server sends, see PgMessage20_fuzz.cpp). Run from
anywhere; it writes next to itself."""
import base64
import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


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
    # the caller's handlers and field callback raise: '!' payload and notice, a 3-byte value
    "handler_raises": bytes([0]) + rowdesc([("a", 25)]) + datarow([b"1"])
    + msg("A", struct.pack(">i", 5) + cstr("chan") + cstr("!p")) + datarow([b"2"])
    + fields("N", [("S", "NOTICE"), ("M", "!n")]) + msg("C", cstr("SELECT 2")) + Z + Z,
    "callback_raises": bytes([0]) + rowdesc([("a", 25), ("b", 25)]) + datarow([b"abc", b"x"])
    + datarow([b"y", b"z"]) + msg("C", cstr("SELECT 2")) + Z + Z,
    "shape_changed": bytes([2]) + msg("1") + msg("t", struct.pack(">hi", 1, 25)) + rowdesc([("x", 25)])
    + msg("3") + msg("3") + Z + msg("1") + msg("t", struct.pack(">hi", 1, 25)) + rowdesc([("x", 25), ("y", 23)])
    + msg("2") + datarow([b"v", b"1"]) + msg("C", cstr("SELECT 1")) + Z + msg("3") + msg("3") + Z + Z,
}


# ---- PgAuth: authentication requests and SCRAM (see PgAuth_fuzz.cpp) ----------------------

NONCE = "fuzz"          # the client nonce the target fixes
PASSWORD = b"pw"        # the password it logs in with


def auth(code, extra=b""):
    return msg("R", struct.pack(">i", code) + extra)


def scram_messages(binding_header, end_point_hash=b"", salt=b"saltsalt", iterations=16, server_part="SRV"):
    """server-first and the matching server-final for the fixed nonce and password."""
    bare = "n=,r=" + NONCE
    server_first = f"r={NONCE}{server_part},s={base64.b64encode(salt).decode()},i={iterations}"
    cbind = base64.b64encode(binding_header.encode() + end_point_hash).decode()
    without_proof = f"c={cbind},r={NONCE}{server_part}"
    auth_message = (bare + "," + server_first + "," + without_proof).encode()
    salted = hashlib.pbkdf2_hmac("sha256", PASSWORD, salt, iterations, 32)
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    signature = base64.b64encode(hmac.new(server_key, auth_message, hashlib.sha256).digest()).decode()
    return server_first.encode(), ("v=" + signature).encode()


def sasl(*mechanisms):
    return auth(10, b"".join(cstr(m) for m in mechanisms) + b"\0")


first, final = scram_messages("n,,")
first_y, final_y = scram_messages("y,,")
first_p, final_p = scram_messages("p=tls-server-end-point,,", bytes([0xA5]) * 32)
# What follows a login: a parameter, the key data, ReadyForQuery, and the answer to the Ping.
welcome = msg("S", cstr("server_version") + cstr("15.0")) + msg("K", struct.pack(">ii", 7, 8)) + Z + Z
error_28p01 = fields("E", [("S", "FATAL"), ("V", "FATAL"), ("C", "28P01"), ("M", "password authentication failed")])

auth_seeds = {
    # road 0: the engine over the wire
    "trust": bytes([0]) + auth(0) + welcome,
    "cleartext": bytes([0]) + auth(3) + auth(0) + welcome,
    "crypt": bytes([0]) + auth(4, b"ab") + auth(0) + welcome,
    "md5": bytes([0]) + auth(5, b"\x01\x02\x03\x04") + auth(0) + welcome,
    "md5_refused": bytes([0]) + auth(5, b"salt") + error_28p01,
    "notice_first": bytes([0]) + fields("N", [("S", "NOTICE"), ("M", "hi")]) + auth(0) + welcome,
    "scram": bytes([0]) + sasl("SCRAM-SHA-256-PLUS", "SCRAM-SHA-256") + auth(11, first) + auth(12, final)
    + auth(0) + welcome,
    "scram_chunked": bytes([0 | (5 << 1)]) + sasl("SCRAM-SHA-256") + auth(11, first) + auth(12, final) + auth(0)
    + welcome,
    "scram_wrong_password": bytes([0]) + sasl("SCRAM-SHA-256") + auth(11, first) + error_28p01,
    "scram_ok_too_early": bytes([0]) + sasl("SCRAM-SHA-256") + auth(11, first) + auth(0) + welcome,
    "scram_final_first": bytes([0]) + sasl("SCRAM-SHA-256") + auth(12, final) + auth(0),
    "scram_first_twice": bytes([0]) + sasl("SCRAM-SHA-256") + auth(11, first) + auth(11, first) + auth(0),
    "sasl_unknown": bytes([0]) + sasl("OAUTHBEARER"),
    "gss": bytes([0]) + auth(7),
    "sspi": bytes([0]) + auth(9),
    "unknown_code": bytes([0]) + auth(99),
    "old_fatal": bytes([0]) + b"EFATAL:  no pg_hba.conf entry\n\0",
    # road 1: the SCRAM client alone
    "direct": bytes([1]) + first + b"\0" + final,
    "direct_y": bytes([1 | (1 << 3)]) + first_y + b"\0" + final_y,
    "direct_plus": bytes([1 | (2 << 3)]) + first_p + b"\0" + final_p,
    "direct_bad_nonce": bytes([1]) + b"r=other,s=c2FsdA==,i=16\0" + final,
    "direct_extension": bytes([1]) + b"m=ext," + first + b"\0" + final,
    "direct_server_error": bytes([1]) + first + b"\0e=invalid-proof",
}


# ---- PgMessage20: what a protocol 2.0 server sends (see PgMessage20_fuzz.cpp) --------------


def v2(t, body=b""):
    return t.encode() + body


def v2_rowdesc(cols):
    b = struct.pack(">h", len(cols))
    for name, oid in cols:
        b += cstr(name) + struct.pack(">ihi", oid, -1, -1)
    return v2("T", b)


def v2_row(vals):
    bitmap = bytearray((len(vals) + 7) // 8)
    data = b""
    for i, v in enumerate(vals):
        if v is not None:
            bitmap[i // 8] |= 0x80 >> (i % 8)
            data += struct.pack(">i", len(v) + 4) + v
    return v2("D", bytes(bitmap) + data)


def v2_rows(cols, rows, tag="SELECT"):
    b = v2("P", cstr("blank")) + v2_rowdesc(cols)
    for r in rows:
        b += v2_row(r)
    return b + v2("C", cstr(tag)) + v2("Z")


v2_ready = v2("Z")
v2_cols = [("a", 23), ("b", 25), ("c", 25)]
v2_seeds = {
    "select": bytes([0]) + v2_rows(v2_cols, [[b"1", None, b"xyz"], [None, b"", b"22"]]),
    "select_chunked": bytes([0 | (3 << 3)]) + v2_rows(v2_cols, [[b"1", None, b"abcd"]] * 3),
    "wide_bitmap": bytes([0]) + v2_rows([("c%d" % i, 25) for i in range(10)],
                                        [[None if i in (0, 7, 8, 9) else b"v" * i for i in range(10)]]),
    "error": bytes([0]) + v2("N", cstr("NOTICE:  hi\n")) + v2("E", cstr("ERROR:  no such table\n")) + v2_ready,
    "fatal": bytes([0]) + v2("E", cstr("FATAL:  terminating\n")),
    "notify": bytes([0]) + v2("A", struct.pack(">i", 7) + cstr("jobs")) + v2("C", cstr("LISTEN")) + v2_ready,
    "copy_in": bytes([0]) + v2("G") + v2("C", cstr("COPY")) + v2_ready,
    "callback_raises": bytes([0]) + v2_rows(v2_cols, [[b"1", b"abc", b"2"], [b"4", b"5", b"6"]]),
    "bad_length": bytes([0]) + v2("P", cstr("blank")) + v2_rowdesc([("a", 25)]) + v2("D", b"\x80" + struct.pack(">i", 2)),
    "cursor": bytes([1]) + v2_rows(v2_cols, [[b"1", b"2", b"3"]] * 3, "FETCH") + v2_rows(v2_cols, [], "FETCH"),
    "version": bytes([2]) + v2_rows([("version", 25)], [[b"PostgreSQL 7.3.21 on i686-pc-linux-gnu"]]),
    "ping": bytes([3]) + v2("I", b"\0") + v2_ready,
    "function_int": bytes([4]) + v2("V", b"G" + struct.pack(">ii", 4, 7) + b"0") + v2_ready,
    "function_error": bytes([4]) + v2("E", cstr("ERROR:  no such object\n")) + v2_ready,
    "function_buffer": bytes([5]) + v2("V", b"G" + struct.pack(">i", 5) + b"hello0") + v2_ready,
    "function_too_long": bytes([5]) + v2("V", b"G" + struct.pack(">i", 20) + b"x" * 20 + b"0") + v2_ready,
    "prefetch": bytes([6]) + v2_rows(v2_cols, [[b"1", None, b"xyz"], [None, b"", b"2" * 300]]),
    "login_md5": bytes([7]) + v2("R", struct.pack(">i", 5) + b"salt") + v2("R", struct.pack(">i", 0))
    + v2("K", struct.pack(">ii", 1, 2)) + v2_ready,
    "login_crypt": bytes([7]) + v2("R", struct.pack(">i", 4) + b"ab") + v2("R", struct.pack(">i", 0)) + v2_ready,
    "login_sasl": bytes([7]) + v2("R", struct.pack(">i", 10)) + cstr("SCRAM-SHA-256") + b"\0",
    "login_error": bytes([7]) + v2("E", cstr("FATAL:  unsupported frontend protocol 2.0: server supports 3.0 to 3.0\n")),
}


def write(folder, seed_map):
    out = os.path.join(HERE, "corpus", folder)
    os.makedirs(out, exist_ok=True)
    for name, data in seed_map.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)
    print(f"{len(seed_map)} seeds written to {out}")


write("PgMessage", seeds)
write("PgAuth", auth_seeds)
write("PgMessage20", v2_seeds)

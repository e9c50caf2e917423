#!/usr/bin/env python3
"""Writes RtlReference.inc: expected values for the platform's number and date-time
conversions, computed with Python's decimal, fractions and datetime over random and edge
inputs. The table is committed so that the tests need no Python; run this again (same seed,
same output) after changing the cases:

    python3 tests/platform/reference/rtl_reference.py > tests/platform/reference/RtlReference.inc
"""
import datetime
import decimal
import math
import random
from decimal import Decimal
from fractions import Fraction

decimal.getcontext().prec = 400
rng = random.Random(40)
out = []


def emit(line=""):
    out.append(line)


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def hexd(x):
    if math.isinf(x) or math.isnan(x):
        raise ValueError(x)
    return x.hex() if x != 0 else ("-0x0p+0" if math.copysign(1, x) < 0 else "0x0p+0")


def random_double(lo_exp, hi_exp):
    mant = rng.getrandbits(53) | (1 << 52)
    x = math.ldexp(mant, rng.randint(lo_exp, hi_exp) - 52)
    return -x if rng.random() < 0.5 else x


# ---- BCD text -> double (correctly rounded) ---------------------------------------------
bcd_to_double = [
    "0.1", "-0.1", "9007199254740993", "9007199254740995", "123456789012345678901234567890",
    "1.00000000000000011102230246251565404236316680908203125",
    "1.000000000000000111022302462515654042363166809082031250000001",
    "0.3", "2.675", "1234567890123456789012345678901234567890123456789012345678901234",
    "0.000000000000000000000000000000000000000000000000000000000000001",
    "0.1000000000000000055511151231257827021181583404541015625",
]
for _ in range(300):
    n = rng.randint(1, 64)
    digits = "".join(rng.choice("0123456789") for _ in range(n))
    scale = rng.randint(0, min(n, 63))
    text = digits[: n - scale] + ("." + digits[n - scale:] if scale else "")
    if text.startswith("."):
        text = "0" + text
    if rng.random() < 0.5:
        text = "-" + text
    bcd_to_double.append(text)
emit("// BCD text, then the double nearest to its exact value.")
emit("inline const RefBcdToDouble kBcdToDouble[] = {")
for t in bcd_to_double:
    emit(f"    {{{cstr(t)}, {hexd(float(Decimal(t)))}}},")
emit("};")

# ---- double -> BCD through 15 significant digits ------------------------------------------
emit("// A double, then the plain text of its BCD (15 significant digits), \"\" for overflow.")
emit("inline const RefDoubleToBcd kDoubleToBcd[] = {")
doubles = [0.0, -0.0, 1.5, 0.1, -2.5e-7, 1e20, 123456789012345.678, 0.000123456789012345678,
           1e63, 1e64, 1e-63, 1e-64, 9.99999999999999e63, 5e-324, 1.7976931348623157e308]
doubles += [random_double(-200, 220) for _ in range(300)]
for x in doubles:
    d = Decimal("%.15g" % x)
    text = format(d, "f")
    if text.startswith("-") and d == 0:
        text = text[1:]
    if "." in text:
        intpart, frac = text.lstrip("-").split(".")
    else:
        intpart, frac = text.lstrip("-"), ""
    intpart = intpart.lstrip("0")
    if len(intpart) + len(frac) > 64 or len(frac) > 63:
        text = ""
    emit(f"    {{{hexd(x)}, {cstr(text)}}},")
emit("};")


# ---- double -> general text (FloatToStr, 15 digits) -------------------------------------------
def general(x, prec=15):
    if x == 0:
        return "0"
    m, e = ("%.*e" % (prec - 1, abs(x))).split("e")
    digits = m.replace(".", "").rstrip("0") or "0"
    exp = int(e)
    sign = "-" if x < 0 else ""
    point = exp + 1
    if point > prec or point < -3:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return sign + body + "E" + ("-" if exp < 0 else "") + str(abs(exp))
    if point <= 0:
        return sign + "0." + "0" * (-point) + digits
    ip = (digits + "0" * point)[:point]
    fp = digits[point:]
    return sign + ip + ("." + fp if fp else "")


emit("// A double, then FloatToStr, Format %.3f and Format %.4e of it with '.'.")
emit("inline const RefFloatText kFloatText[] = {")
texts = [0.0, 1.5, -1.5, 1e15, 1e14 + 0.5, 123456789012345678.0, 0.001, 0.0001, -1e-5, 2.5, 0.125,
         1.0005, 2.0005, 999999999999999.9, 1e300, 5e-324]
texts += [random_double(-70, 70) for _ in range(300)]
for x in texts:
    fixed = "%.3f" % x
    if float(fixed) == 0 and fixed.startswith("-"):
        fixed = fixed[1:]
    m, e = ("%.3E" % x).split("E")
    sci = m + "E" + e[0] + e[1:].rjust(3, "0")
    emit(f"    {{{hexd(x)}, {cstr(general(x))}, {cstr(fixed)}, {cstr(sci)}}},")
emit("};")

# ---- text -> double (StrToFloat), "" error marker -------------------------------------------
emit("// Float text, then whether it is a value and the nearest double (overflow is not).")
emit("inline const RefStrToFloat kStrToFloat[] = {")
inputs = ["1e309", "-1e309", "1.8e308", "1.7976931348623158e308", "1.7976931348623159e308",
          "1e400", "1e-400", "-1e-400", "4e-324", "2.4703282292062328e-324",
          "2.4703282292062327e-324", "0e999999", "0.000001e-320", "100000e303", "0.01e311",
          "9007199254740993", "0.1", " 1.5 ", "123456789012345678901234567890e-10"]
for _ in range(250):
    n = rng.randint(1, 30)
    digits = "".join(rng.choice("0123456789") for _ in range(n))
    p = rng.randint(0, n)
    t = digits[:p] + "." + digits[p:] if p < n else digits
    if t.startswith("."):
        t = "0" + t
    if rng.random() < 0.6:
        t += "e" + str(rng.randint(-330, 330))
    if rng.random() < 0.5:
        t = "-" + t
    inputs.append(t)
for t in inputs:
    v = float(Decimal(t.strip()))
    if math.isinf(v):
        emit(f"    {{{cstr(t)}, false, 0.0}},")
    else:
        emit(f"    {{{cstr(t)}, true, {hexd(v)}}},")
emit("};")

# ---- date-time -> calendar (negative-day rule, milliseconds rounded) ----------------------------
emit("// A date-time, then year, month, day, hour, minute, second, millisecond.")
emit("inline const RefDecode kDecode[] = {")
base = datetime.datetime(1899, 12, 30)
dts = [-5.9999999999, -5.25, -0.9999999999, -0.5, -1.0, 0.0, 0.9999999999, 1.9999999999,
       -693593.0, -693592.99999999999, 2958465.99999999, -1.0000000058, -6.0000000058,
       -5.99999999421, -5.99999999422]
for day in range(-40, 40):
    for eps in (1e-10, 4e-9, 6e-9):
        dts.append(day + (eps if day < 0 else -eps) if day != 0 else eps)
        dts.append(-(abs(day) + 1 - eps))
for _ in range(300):
    day = rng.randint(-693593, 2958465)
    frac = rng.random()
    if rng.random() < 0.3:
        frac = 1 - rng.random() * 1e-8
    dts.append(day - frac if day < 0 else day + frac)
for x in dts:
    whole = math.trunc(x)
    frac = abs(x - whole)
    p = frac * 86400000.0
    ms = math.floor(Fraction(p) + Fraction(1, 2))
    day = int(whole)
    if ms >= 86400000:
        ms -= 86400000
        day += 1
    d = base + datetime.timedelta(days=day, milliseconds=ms)
    if not 1 <= d.year <= 9999:
        continue
    emit(f"    {{{hexd(x)}, {d.year}, {d.month}, {d.day}, {d.hour}, {d.minute}, {d.second}, "
         f"{d.microsecond // 1000}}},")
emit("};")

# ---- double -> Currency (exact value, half to even) ------------------------------------------------
emit("// A double, then whether it fits and the Currency raw value (x 10^4, halves to even)")
emit("// of its exact value.")
emit("inline const RefCurrency kCurrency[] = {")
curr = [0.03125, 0.09375, -0.03125, 1.00005, 0.00005, 922337203685477.5, -922337203685477.5,
        900000000000.1234, 123456789012.34565, 2.0 ** 49 + 0.25]
curr += [random_double(30, 49) for _ in range(150)]
curr += [random_double(-20, 30) for _ in range(150)]
for x in curr:
    raw = int((Decimal(x) * 10000).quantize(Decimal(1), rounding=decimal.ROUND_HALF_EVEN))
    if -(2 ** 63) <= raw <= 2 ** 63 - 1:
        emit(f"    {{{hexd(x)}, true, {raw}LL}},")
    else:
        emit(f"    {{{hexd(x)}, false, 0}},")
emit("};")

# ---- integer text -> Int64 exactly (half to even) ------------------------------------------------------
emit("// Text, then whether it reads as an Int64 and the value (exact, halves to even).")
emit("inline const RefTextToInt64 kTextToInt64[] = {")
ints = ["9007199254740993.0", "9007199254740993 ", " 12 ", "9223372036854775807 ",
        "9223372036854775807.4", "9223372036854775807.5", "-9223372036854775808.5",
        "-9223372036854775808.6", "2.5", "3.5", "-2.5", "0.5", "0.50000000000000000001", "-0.5",
        "1e3", "12345678901234567.5e1", "1e19", "0.0000001e7", "92233720368547758.07e2",
        "1e-400", "0e99999", "1e400"]
for _ in range(200):
    v = rng.randint(-(2 ** 63), 2 ** 63 - 1)
    kind = rng.random()
    if kind < 0.3:
        t = str(v) + "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 25)))
    elif kind < 0.5:
        t = str(v) + ".5"
    elif kind < 0.7:
        s = str(abs(v))
        k = rng.randint(1, len(s))
        t = ("-" if v < 0 else "") + s[:k] + "." + s[k:] + "e" + str(len(s) - k)
    else:
        t = str(v) + rng.choice(["", " ", ".0", ".000"])
    ints.append(t)
for t in ints:
    d = Decimal(t.strip()).quantize(Decimal(1), rounding=decimal.ROUND_HALF_EVEN) \
        if abs(Decimal(t.strip())) < Decimal(10) ** 30 else None
    if d is None or not -(2 ** 63) <= d <= 2 ** 63 - 1:
        emit(f"    {{{cstr(t)}, false, 0}},")
    else:
        lit = "(-9223372036854775807LL - 1)" if d == -(2 ** 63) else f"{int(d)}LL"
        emit(f"    {{{cstr(t)}, true, {lit}}},")
emit("};")

print("// Generated by rtl_reference.py (Python's decimal, fractions, datetime); do not edit.")
print("\n".join(out))

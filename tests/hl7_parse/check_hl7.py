#!/usr/bin/env python3
"""Reads an HL7 batch written by the program with python3-hl7 and checks that
an independent parser finds the segments, fields and components where we put
them, and that the report text in OBX-5 comes back whole.

usage: check_hl7.py BATCH.hl7 REPORT.pit
REPORT.pit is the PIT text the batch was made from (CR LF lines).
"""
import re
import sys

try:
    import hl7
except ImportError:
    sys.exit("check_hl7: python3-hl7 is not installed (apt-get install python3-hl7)")

SEGMENT_ORDER = ["FHS", "BHS", "MSH", "PID", "PV1", "ORC", "OBR", "OBX", "BTS", "FTS"]
ENCODING_CHARS = "^-\\&"

# Our writer escapes "~" as \R\ and TAB as \sk5\; with "-" declared as the
# repetition character a strict reader would turn \R\ into "-", so the map
# says what the writer meant.
APP_MAP = {"R": "~", "sk5": "\t", ".br": "\n"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def equal(actual, expected, what):
    check(actual == expected, "%s: %r != %r" % (what, actual, expected))


def report_lines(pit_text):
    """The PIT lines that travel in OBX-5: record numbers 100 to 390."""
    kept = []
    for line in pit_text.split("\r\n"):
        if re.match(r"^\d{3}", line) and 100 <= int(line[:3]) <= 390:
            kept.append(line)
    return kept


def main(hl7_path, pit_path):
    with open(hl7_path, "rb") as f:
        raw = f.read().decode("latin-1")
    with open(pit_path, "rb") as f:
        pit_text = f.read().decode("latin-1")

    check(raw.endswith("\r\n"), "batch does not end in CR LF")
    text = raw.replace("\r\n", "\r")
    check("\n" not in text, "bare LF in the batch")
    segments = [s for s in text.split("\r") if s]
    equal([s[:3] for s in segments], SEGMENT_ORDER, "segment order")
    by_id = {s[:3]: s for s in segments}

    # The whole batch as a file: header, one batch, one message.
    parsed_file = hl7.parse_file(text)
    equal(len(parsed_file), 1, "batches in the file")
    equal(len(parsed_file[0]), 1, "messages in the batch")

    fhs = hl7.parse(by_id["FHS"])[0]
    bhs = hl7.parse(by_id["BHS"])[0]
    # hl7.parse wants the message header first: MSH up to OBX.
    msh_index = SEGMENT_ORDER.index("MSH")
    msg = hl7.parse("\r".join(segments[msh_index:SEGMENT_ORDER.index("OBX") + 1]))
    msh = msg.segment("MSH")
    pid = msg.segment("PID")
    pv1 = msg.segment("PV1")
    orc = msg.segment("ORC")
    obr = msg.segment("OBR")
    obx = msg.segment("OBX")

    # Header segments. python-hl7 numbers MSH-1 as the field separator itself.
    for name, seg in (("FHS", fhs), ("BHS", bhs), ("MSH", msh)):
        equal(str(seg(2)), ENCODING_CHARS, name + "-2")
        equal(str(seg(6)), "UNK", name + "-6")
    n = str(msh(7))
    check(re.fullmatch(r"\d{17}", n) is not None, "MSH-7 is not 17 digits: %r" % n)
    equal(str(fhs(4)), str(msh(4)), "FHS-4 / MSH-4 practice")
    # Every value with delimiters in it is escaped: the reader gives it back whole.
    equal(msg.unescape(str(msh(4))), "Smith & Jones | Partners ^ Co \\ Ltd", "MSH-4 practice read back")
    equal(str(fhs(7)), n, "FHS-7")
    check(str(fhs(9)).endswith("_" + n + "."), "FHS-9 %r does not end in _N." % str(fhs(9)))
    equal(by_id["BHS"][3:], by_id["FHS"][3:], "BHS after its name")
    equal(str(msh(9)), "", "MSH-9")
    equal(str(msh(10)), n[:8] + "." + n[8:], "MSH-10")
    equal([str(msh(i)) for i in (11, 12, 13, 15, 16, 17)], ["P", "2.3.1", "1", "NE", "AL", "AU"], "MSH-11..17")

    # PID: a delimiter left in a name would move every later field.
    equal(len(pid), 21, "PID field count (with the segment name)")
    equal(len(pid(5)(1)), 5, "PID-5 components")
    check(re.fullmatch(r"\d{17}", str(pid(7))) is not None, "PID-7 is not a 17-digit time: %r" % str(pid(7)))
    check(len(str(pid(8))) <= 1, "PID-8 sex longer than one character")
    equal(len(pid(11)(1)), 7, "PID-11 components")
    equal(len(pid(13)(1)), 7, "PID-13 components")

    # PV1-7 and PV1-8 the referrer, PV1-9 the recipient: provider^family^given^middle^^title.
    equal(str(pv1(2)), "O", "PV1-2")
    equal(str(pv1(7)), str(pv1(8)), "PV1-7 / PV1-8")
    for i in (7, 8, 9):
        equal(len(pv1(i)(1)), 6, "PV1-%d components" % i)
    equal(len(pv1), 11, "PV1 field count")

    k = n[2:12]
    equal(str(orc(1)), "NW", "ORC-1")
    equal(str(orc(2)), k + "^UNK", "ORC-2")
    equal(str(orc(3)), "3", "ORC-3")
    equal(str(orc(4)), k + "^UNK", "ORC-4")
    equal(str(orc(5)), "IP", "ORC-5")
    equal(str(orc(9)), str(orc(15)), "ORC-9 / ORC-15 request time")
    equal([str(orc(10)), str(orc(11))], ["10", "11"], "ORC-10, ORC-11")
    equal(len(orc(12)(1)), 6, "ORC-12 components")

    equal(str(obr(2)), k + "^^^", "OBR-2")
    equal(len(obr(4)(1)), 6, "OBR-4 components")
    equal(str(obr(6)), str(orc(9)), "OBR-6 request time")
    check(re.fullmatch(r"\d{14}", str(obr(6))) is not None, "OBR-6 is not a 14-digit time")
    equal(str(obr(7)), str(obr(8)), "OBR-7 / OBR-8")
    equal(str(obr(14)), str(obr(7)), "OBR-14")
    equal(str(obr(9)), "O", "OBR-9")
    equal(str(obr(13)), str(pv1(7)), "OBR-13 referrer")
    equal(str(obr(22)), n, "OBR-22")
    equal(msg.unescape(str(obr(3))), "LAB|42^7", "OBR-3 laboratory reference read back")
    equal(msg.unescape(str(obr(4)(1)(2))), "Echo | report ^ & more", "OBR-4.2 title read back")
    equal(msg.unescape(str(obr(28))), "Dr Who | Dr No", "OBR-28 copy-to read back")
    equal(len(obr), 30, "OBR field count (with the segment name and the empty field after OBR-28)")
    equal(msg.unescape(str(pv1(9)(1)(1))), "7654|321^X", "PV1-9.1 provider number read back")
    equal(msg.unescape(str(pid(3)(1)(1))), "REF&1", "PID-3.1 reference read back")

    # OBX: the report, formatted text, every delimiter escaped.
    equal(str(obx(1)), "1", "OBX-1")
    equal(str(obx(2)), "FT", "OBX-2")
    equal(str(obx(3)), "^^PIT", "OBX-3")
    equal(len(obx), 14, "OBX field count")
    equal(str(obx(13)), "F", "OBX-13")
    value = str(obx(5))  # rejoins the "-" repetitions the dashes make
    for c in "^&~\t":
        check(c not in value, "unescaped %r in OBX-5" % c)
    check(value.startswith("\\.nf\\") and value.endswith("\\.fi\\"), "OBX-5 not enclosed in \\.nf\\ ... \\.fi\\")
    unescaped = msg.unescape(value, app_map=APP_MAP)
    expected = "".join(line + "\n" for line in report_lines(pit_text))
    check(expected != "", "no report lines in the PIT text")
    if unescaped != expected:
        got, want = unescaped.split("\n"), expected.split("\n")
        for i, (a, b) in enumerate(zip(got, want)):
            if a != b:
                failures.append("OBX-5 line %d: %r != %r" % (i + 1, a, b))
                break
        else:
            failures.append("OBX-5 has %d lines, the report %d" % (len(got), len(want)))

    equal(segments[-2], "BTS|1||", "BTS")
    equal(segments[-1], "FTS|1|", "FTS")

    if failures:
        for f in failures:
            print("FAIL:", f)
        return 1
    print("check_hl7: %d segments, %d report lines read back whole" % (len(segments), len(expected.split("\n")) - 1))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))

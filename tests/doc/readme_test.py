#!/usr/bin/env python3
"""README cannot drift from the program: every code block of README.md is
marked by the HTML comment before it with how it is tested, and this runs
or checks each one.

  run             shell commands, run with bash from the source folder in a
                  fresh HOME, with the built qvptr on the PATH
  names           commands that need root, apt, a systemd session or hours
                  (install, start, test, fuzz, bench, service): not run; the
                  scripts, files, CMake options and targets they name must exist
  lpadmin         the printer-creation command: not run (needs CUPS and the
                  lpadmin right); the program's own queue command must use
                  the same options
  store           a signing store file: its keys must be the ones the
                  signing library reads
  ini NAME        a settings file: loaded by the program's own settings code
                  (settings_probe) and every key must come back with the value
                  written; absolute paths are moved under a temporary folder
  job NAME        a print job: must be tests/data/jobs/NAME.txt, and is printed
                  to the real program in save-to-file mode
  output NAME     what job NAME must give: the file is compared line by line
                  (the time it was made, in lines 003, 206 and 999, aside)

Also, a first run (a settings file of one line, the example job printed)
must give only log lines that the Troubleshooting table explains.

  readme_test.py <source folder> <qvptr> <settings_probe>

Run it inside tests/e2e/run-in-netns: it starts the program.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SRC, QVPTR, PROBE = (os.path.abspath(a) for a in sys.argv[1:4])
# A hang guard, not a measurement.
WAIT_LIMIT = 60
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def blocks(text):
    """(mode, argument, lines) for each indented code block; mode None when unmarked."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        if lines[i].startswith("    ") and i > 0 and lines[i - 1].strip() == "" and not lines[i - 2].startswith("    ") \
                and not re.match(r"^\s*([-*]|\d+\.|\|)", lines[i - 2] if i > 1 else ""):
            j = i
            body = []
            while j < len(lines) and (lines[j].startswith("    ") or lines[j].strip() == ""):
                body.append(lines[j][4:])
                j += 1
            while body and body[-1].strip() == "":
                body.pop()
            k = i - 1
            while k >= 0 and lines[k].strip() == "":
                k -= 1
            m = re.match(r"<!-- doc-test: (\w+)(?:\s+(\w+))?[^>]*-->", lines[k])
            out.append((m.group(1) if m else None, (m.group(2) or "") if m else "", body, i + 1))
            i = j
        else:
            i += 1
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, what, log=None):
    deadline = time.time() + WAIT_LIMIT
    while not pred():
        if time.time() > deadline:
            fail("no " + what + (": " + open(log).read() if log else ""))
            return False
        time.sleep(0.2)
    return True


class Copy:
    """The real program, headless, with folders of its own under root."""

    def __init__(self, root, ini):
        self.root = root
        for d in ("home", "config/NDX", "run"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        with open(os.path.join(root, "config/NDX/Quorvel.ini"), "w") as f:
            f.write(ini)
        self.log = os.path.join(root, "log")
        env = {"PATH": "/usr/bin:/bin", "HOME": root, "QVPTR_HOME": root + "/home/", "XDG_CONFIG_HOME": root + "/config",
               "XDG_DATA_HOME": root + "/home", "XDG_RUNTIME_DIR": root + "/run", "TMP": root + "/home", "TEMP": root + "/home"}
        self.proc = subprocess.Popen([QVPTR, "--headless"], env=env, stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        wait_for(lambda: "Ready: " in open(self.log).read(), "Ready line", self.log)

    def text(self):
        return open(self.log).read()

    def end(self):
        self.proc.terminate()
        try:
            self.proc.wait(WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the program did not end on SIGTERM")


def send(port, data):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return reply
            reply += chunk


def crlf(lines):
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


def made_at_aside(lines):
    # The time the message was made: lines 003, 206 and 999 only.
    out = []
    for line in lines:
        if line[:3] in ("003", "206", "999"):
            line = re.sub(r"\d\d/\d\d/\d{4}", "dd/mm/yyyy", line)
            line = re.sub(r"\d\d:\d\d:\d\d", "hh:nn:ss", line)
        out.append(line)
    return out


def check_names(body, where):
    cmake_text = ""
    for dirpath, _, files in os.walk(SRC):
        if "/build" in dirpath or "/.git" in dirpath:
            continue
        for f in files:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                cmake_text += open(os.path.join(dirpath, f), errors="replace").read()
    for line in body:
        line = line.split("#")[0] if not line.startswith("#") else ""
        for token in line.split():
            token = token.strip("()")
            if re.match(r"^(scripts|fuzz|bench|tests|packaging|docs)/", token) and not os.path.exists(os.path.join(SRC, token)):
                fail(f"README line {where}: {token} does not exist")
            m = re.match(r"^-D(\w+)=", token)
            if m and m.group(1) not in cmake_text:
                fail(f"README line {where}: no CMake option {m.group(1)}")
            if token.endswith("_fuzz") and not os.path.exists(os.path.join(SRC, "fuzz", token + ".cpp")):
                fail(f"README line {where}: no fuzz target {token}")
            if token.endswith(".service") and not os.path.exists(os.path.join(SRC, "packaging", token + ".in")):
                fail(f"README line {where}: no {token} in packaging/")


def check_lpadmin(body, where):
    code = open(os.path.join(SRC, "src/platform/linux/CupsQueueAdmin.cpp")).read() + open(
        os.path.join(SRC, "src/admin/PrinterAdmin.cpp")).read()
    words = body[0].split()
    for option in ("-p", "-E", "-v", "-m"):
        if option not in words or f'"{option}"' not in code:
            fail(f"README line {where}: the program does not create its queue with {option}")
    if '"raw"' not in code or "socket://127.0.0.1:" not in code:
        fail(f"README line {where}: the program's queue is not a raw socket://127.0.0.1 queue")


def check_lpadmin_everywhere(body, where):
    code = open(os.path.join(SRC, "src/platform/linux/CupsQueueAdmin.cpp")).read() + open(
        os.path.join(SRC, "src/admin/PrinterAdmin.cpp")).read() + open(os.path.join(SRC, "src/app/ProgramWiring.cpp")).read()
    words = body[0].split()
    for option in ("-p", "-E", "-v", "-m"):
        if option not in words or f'"{option}"' not in code:
            fail(f"README line {where}: the program does not create its IPP queue with {option}")
    if '"everywhere"' not in code or "/ipp/print" not in open(os.path.join(SRC, "src/ipp/IppPrinter.h")).read():
        fail(f"README line {where}: the program's IPP queue is not an everywhere queue on /ipp/print")


def check_store(body, where):
    pki = open(os.path.join(SRC, "pki/qvpPKI.cpp")).read()
    for line in body:
        if line.startswith("#") or "=" not in line:
            continue
        key = line.split("=")[0]
        if f'key == "{key}"' not in pki:
            fail(f"README line {where}: the signing library reads no store key {key}")


def settings_of(ini_text, root):
    os.makedirs(root + "/config/NDX", exist_ok=True)
    os.makedirs(root + "/home", exist_ok=True)
    with open(root + "/config/NDX/Quorvel.ini", "w") as f:
        f.write(ini_text)
    env = {"PATH": "/usr/bin:/bin", "HOME": root, "QVPTR_HOME": root + "/home/", "XDG_CONFIG_HOME": root + "/config",
           "XDG_DATA_HOME": root + "/home", "TMP": root + "/home", "TEMP": root + "/home"}
    out = subprocess.run([PROBE], env=env, capture_output=True, text=True, timeout=WAIT_LIMIT).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def moved(ini_lines, root):
    # Absolute paths go under the test's folder: nothing outside it is written.
    return [re.sub(r"^([^=]+)=/", lambda m: m.group(1) + "=" + root + "/", l) for l in ini_lines]


def main():
    readme = open(os.path.join(SRC, "README.md")).read()
    found = blocks(readme)
    jobs, outputs, inis = {}, {}, {}
    work = tempfile.mkdtemp(prefix="qvptr-readme.")
    try:
        for mode, arg, body, where in found:
            if mode is None:
                fail(f"README line {where}: a code block without a doc-test mark: {body[0]}")
            elif mode == "names":
                check_names(body, where)
            elif mode == "lpadmin":
                check_lpadmin(body, where)
            elif mode == "lpadmin_everywhere":
                check_lpadmin_everywhere(body, where)
            elif mode == "store":
                check_store(body, where)
            elif mode == "ini":
                inis[arg] = (body, where)
            elif mode == "job":
                jobs[arg] = (body, where)
            elif mode == "output":
                outputs[arg] = (body, where)
            elif mode == "run":
                home = os.path.join(work, f"run{where}")
                bindir = os.path.join(home, "bin")
                os.makedirs(bindir)
                os.symlink(QVPTR, os.path.join(bindir, "qvptr"))
                env = dict(os.environ, HOME=home, PATH=bindir + ":" + os.environ["PATH"])
                # Output into a file: a program the commands start in the
                # background must not hold a pipe this test waits on.
                out_path = os.path.join(home, "output")
                with open(out_path, "w") as out:
                    proc = subprocess.Popen(["bash", "-e", "-c", "\n".join(body)], cwd=SRC, env=env, stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
                    try:
                        rc = proc.wait(WAIT_LIMIT * 2)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, 9)
                        rc = "a time-out"
                if rc != 0:
                    fail(f"README line {where}: the commands ended with {rc}:\n" + open(out_path).read())
            else:
                fail(f"README line {where}: unknown doc-test mark {mode}")

        # Settings examples: each key comes back with the value written.
        for name, (body, where) in inis.items():
            root = os.path.join(work, "ini-" + name)
            lines = moved(body, root)
            got = settings_of("\n".join(lines) + "\n", root)
            for line in lines:
                if "=" not in line or line.startswith("["):
                    continue
                key, value = line.split("=", 1)
                if key == "Save Path" and not value.endswith("/"):
                    value += "/"
                if got.get(key) != value:
                    fail(f"README line {where}: {key} is loaded as {got.get(key)!r}, README says {value!r}")

        # The example job: the file README says, from the real program.
        for name, (body, where) in jobs.items():
            data = open(os.path.join(SRC, "tests/data/jobs", name + ".txt"), encoding="latin-1", newline="").read()
            want = data.replace("\r\n", "\n").rstrip("\n").split("\n")
            if body != want:
                fail(f"README line {where}: the example job is not tests/data/jobs/{name}.txt")
            if name not in outputs:
                fail(f"README line {where}: no output block for the job {name}")
                continue
            root = os.path.join(work, "job-" + name)
            port = free_port()
            copy = Copy(root, f"[Quorvel Virtual Printer]\nPort={port}\nSave Mode=1\nSave Path={root}/out/\n")
            send(port, crlf(body))
            out = os.path.join(root, "out")
            files = lambda: [f for f in os.listdir(out) if f.endswith(".pit")] if os.path.isdir(out) else []
            if wait_for(lambda: files(), "PIT file for the example job", copy.log):
                got_name = files()[0]
                if not got_name.startswith("john.smith@harbourside.example.org_"):
                    fail(f"the example job gave the file {got_name}")
                got = open(os.path.join(out, got_name), encoding="latin-1", newline="").read()
                if not got.endswith("\r\n"):
                    fail("the PIT file's lines do not end in CR LF")
                got_lines = got[:-2].split("\r\n")
                want_lines, at = outputs[name]
                if made_at_aside(got_lines) != made_at_aside(want_lines):
                    fail(f"README line {at}: the PIT file differs from README:\n" + got)
            copy.end()

        # A first run: every log line is in the Troubleshooting table.
        table = readme.split("### Troubleshooting", 1)[1].split("\n## ", 1)[0]
        patterns = []
        for row in re.findall(r"^\| `(.+?)` \|", table, re.M):
            for alternative in row.split("` / `"):
                p = re.escape(alternative)
                p = re.sub(r"(\\\.){3}|<[^>]*>", ".*", p.replace("\\<", "<").replace("\\>", ">"))
                patterns.append(re.compile("^" + p + "$"))
        root = os.path.join(work, "first-run")
        port = free_port()
        copy = Copy(root, f"[Quorvel Virtual Printer]\nPort={port}\n")
        send(port, open(os.path.join(SRC, "tests/data/jobs/referral.txt"), "rb").read())
        wait_for(lambda: "Saved message" in copy.text() or "Unable" in copy.text(), "outcome of the first job", copy.log)
        copy.end()
        for line in copy.text().splitlines():
            text = line[9:]
            if not any(p.match(text) for p in patterns):
                fail("a first-run log line the Troubleshooting table does not explain: " + text)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} problem(s)")
        return 1
    print("README checked: %d code blocks" % len(found))
    return 0


sys.exit(main())

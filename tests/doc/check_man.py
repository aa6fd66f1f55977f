#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-vou-board
"""Renders every man page of the build with man-db, as a reader would see it
(MANWIDTH=80), and fails on any groff warning, on a page that does not name
what its program takes (the table below), and on a vou-update page whose
options, commands or exit codes differ from `vou-update --help`.

    check_man.py MAN_DIR -- VOU_UPDATE_COMMAND...
"""
import os
import re
import subprocess
import sys

# What each page must name: options, commands, files, messages.
PAGES = {
    "vou-update.1": ["-d", "--device", "-u", "--udp", "-w", "--window", "-t", "--timeout", "-r", "--retries",
                     "-f", "--finish-timeout", "-R", "--reboot", "-q", "--quiet", "-h", "--help", "push",
                     "version", "info", "state", "loader", "param-get", "param-set", "fwctl", "reboot", "9310",
                     "uImage_DM810X_TI_EVM", "upgradefinish", "--json", "--pcap", "tap", "keygen", "pack",
                     "verify", "sha256sums", "sha256sums.sig"],
    "update.8": ["-t", "--task", "/dev/ttyGS0", "/var/update.pid", "/dev/mtd2", "/dev/watchdog", "9310",
                 "/mnt/userdata/tmp/usbupdate.tar.gz", "/mnt/userdata/tmp/updateflag.tmp", "SIGINT", "SIGUSR1",
                 "/etc/init.d/S90update", "start", "stop", "restart", "force-reload", "status",
                 "UPDATE_STOP_WAIT", "update already run,exit!", "255"],
    "buzzcmd.8": ["/dev/ttyO1", "args num err", "para err", "Serial_Init err", "Serial_Write err", "255",
                  "55 0E 04 66 0D 0E 00 00 40 09 10 03 DB 40"],
    "outmode.8": ["hdmi", "sdi", "480p", "576p", "720p-25", "720p-30", "720p-50", "720p-60", "1080i-50",
                  "1080i-60", "1080p-24", "1080p-25", "1080p-30", "1080p-50", "1080p-60", "262143", "189560",
                  "129120", "/dev/fracclk", "/dev/mem", "/sys/devices/platform/vpss/displayN/timings",
                  "set fracm failed", "255"],
    "sdireg.8": ["/dev/gv7600", "get gv7600 reg val failed", "set gv7600 reg val failed", "255"],
}


def render(path):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    r = subprocess.run(["man", "--warnings=w", "-E", "UTF-8", "-l", path], env=env, capture_output=True,
                       text=True, check=False)
    return r.returncode, r.stdout, r.stderr


def flat(text):
    """One line of text: words hyphenated at a line end joined again."""
    text = re.sub("\u2010\n\\s*", "", text)
    return " ".join(text.replace("\u2010", "-").replace("\u2212", "-").split())


def section(text, title):
    """The lines of one section of a rendered page."""
    m = re.search(r"^%s\n(.*?)(?=^\S|\Z)" % re.escape(title), text, re.S | re.M)
    return m.group(1) if m else ""


def help_facts(command):
    """Options, commands and exit codes from `vou-update --help`."""
    out = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True).stdout
    options = set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", out, re.M))
    commands_part = out.split("Commands:", 1)[1].split("Exit codes:", 1)[0]
    commands = set()
    for line in commands_part.splitlines():
        if re.match(r"^  \S", line):
            commands.update(w for w in re.split(r"[ |]+", line.strip().split("  ")[0]) if re.match(r"^[a-z-]+$", w))
    exits = dict(re.findall(r"^\s+(\d+) (.+)$", out.split("Exit codes:", 1)[1], re.M))
    return options, commands, exits


def check_vou_update(text, command):
    problems = []
    options, commands, exits = help_facts(command)
    body = flat(text)
    for word in sorted(options | commands):
        if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(word), body):
            problems.append("names no %s (vou-update --help lists it)" % word)
    status = section(text, "EXIT STATUS")
    listed = set(re.findall(r"^ {7}(\d+)\s", status, re.M))
    if listed != set(exits):
        problems.append("exit codes %s, vou-update --help has %s" % (sorted(listed, key=int), sorted(exits, key=int)))
    flat_status = flat(status)
    for code, what in exits.items():
        if "%s %s" % (code, what) not in flat_status:
            problems.append("exit code %s is not described as '%s'" % (code, what))
    return problems


def main():
    man_dir = sys.argv[1]
    vou_update = sys.argv[sys.argv.index("--") + 1:]
    found = sorted(f for f in os.listdir(man_dir) if re.match(r"^[\w-]+\.[1-9]$", f))
    failures = []
    if found != sorted(PAGES):
        failures.append("pages built: %s; expected: %s" % (found, sorted(PAGES)))
    for page in sorted(set(found) & set(PAGES)):
        rc, text, warnings = render(os.path.join(man_dir, page))
        problems = []
        if rc != 0 or warnings.strip():
            problems.append("man -l exit %d, warnings:\n%s" % (rc, warnings))
        program = page.rsplit(".", 1)[0]
        if not re.search(r"^NAME\n\s+%s - \S" % re.escape(program), text, re.M):
            problems.append("its NAME section does not name %s" % program)
        body = flat(text)
        problems += ["names no '%s'" % w for w in PAGES[page]
                     if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(w), body)]
        if program == "vou-update":
            problems += check_vou_update(text, vou_update)
        failures += ["%s: %s" % (page, p) for p in problems]
        print("%s: %d lines, %s" % (page, text.count("\n"), "ok" if not problems else "FAILED"))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

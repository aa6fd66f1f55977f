#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-vou-board
"""Renders every man page of the build with man-db, as a reader would see it
(MANWIDTH=80), and fails on any groff warning, on a page that does not name
what its program takes (the table below), on a vou-update page whose
options, commands or exit codes differ from `vou-update --help`, on an
example of the source's EXAMPLES that does not stand on a line of its own,
on a SYNOPSIS that holds anything but synopses, and on a SEE ALSO that names
a page the page's own package does not ship (debian/*.install).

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
                     "verify", "sha256sums", "sha256sums.sig",
                     # what the answers mean, for whoever reads them on a unit
                     "state 1", "00 D4 03", "block size", "00 01 01", "/mnt/userdata/para.bin", "does nothing"],
    "update.8": ["-t", "--task", "/dev/ttyGS0", "/var/update.pid", "/dev/mtd2", "/dev/watchdog", "9310",
                 "/mnt/userdata/tmp/usbupdate.tar.gz", "/mnt/userdata/tmp/updateflag.tmp", "SIGINT", "SIGUSR1",
                 "/etc/init.d/S90update", "start", "stop", "restart", "force-reload", "status",
                 "UPDATE_STOP_WAIT", "update already run,exit!", "255",
                 "00 D4 03", "00 00 01 00 00 00", "00 01 01", "does nothing", "parameter 20", "parameter 26"],
    "buzzcmd.8": ["/dev/ttyO1", "args num err", "para err", "Serial_Init err", "Serial_Write err", "255",
                  "55 0E 04 66 0D 0E 00 00 40 09 10 03 DB 40"],
    "outmode.8": ["hdmi", "sdi", "480p", "576p", "720p-25", "720p-30", "720p-50", "720p-60", "1080i-50",
                  "1080i-60", "1080p-24", "1080p-25", "1080p-30", "1080p-50", "1080p-60", "262143", "189560",
                  "129120", "/dev/fracclk", "/dev/mem", "/sys/devices/platform/vpss/displayN/timings",
                  "set fracm failed", "255"],
    "sdireg.8": ["/dev/gv7600", "get gv7600 reg val failed", "set gv7600 reg val failed", "255"],
}


# What a page must not say: claims the unit does not bear out.
WRONG = {
    "vou-update.1": ["stops a push"],  # fwctl 4 is answered 00 and nothing is done
    "update.8": ["stops a push"],
}
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "man")
DEBIAN = os.path.join(HERE, "..", "..", "debian")
# Pages of other packages a SEE ALSO may name: those every Debian system has.
ESSENTIAL_PAGES = {"sha256sum.1", "tar.1", "sh.1"}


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
    out = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True).stdout
    if "stop push" in out:
        problems.append("vou-update --help says fwctl 4 stops a push: the unit answers 00 and does nothing")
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


def source_examples(page):
    """The example lines of a page's source: the lines of its EXAMPLES
    section indented by a tab or inside a literal block."""
    with open(os.path.join(SOURCES, page + ".scd"), encoding="utf-8") as f:
        src = f.read()
    m = re.search(r"^# EXAMPLES\n(.*?)(?=^# |\Z)", src, re.S | re.M)
    if not m:
        return []
    examples, literal = [], False
    for line in m.group(1).splitlines():
        if line.startswith("```"):
            literal = not literal
        elif (literal or line.startswith("\t")) and line.strip():
            examples.append(line.strip())
    return examples


def check_examples(page, text):
    rendered = {line.strip() for line in section(text, "EXAMPLES").splitlines()}
    return ["example not on a line of its own: %s" % e for e in source_examples(page) if e not in rendered]


def check_synopsis(program, text):
    """Every paragraph of SYNOPSIS is one synopsis: led by the program's
    name (or the path of its start-up script), its lines at the section's indent (a deeper line is a description
    that strayed in)."""
    problems = []
    for para in re.split(r"\n\s*\n", section(text, "SYNOPSIS").strip("\n")):
        lines = para.splitlines()
        if not re.match(r"^(%s\b|/\S*/)" % re.escape(program), lines[0].strip()):
            problems.append("SYNOPSIS line not led by %s: %s" % (program, lines[0].strip()))
        deeper = [l.strip() for l in lines if len(l) - len(l.lstrip()) != len(lines[0]) - len(lines[0].lstrip())]
        if deeper:
            problems.append("SYNOPSIS holds more than a synopsis: %s" % deeper[0])
    return problems


def shipped_pages():
    """Each page's package, from the packages' install lists."""
    owner = {}
    for name in os.listdir(DEBIAN):
        if name.endswith(".install"):
            with open(os.path.join(DEBIAN, name), encoding="utf-8") as f:
                for line in f:
                    m = re.match(r"^usr/share/man/man\d/(\S+)$", line.strip())
                    if m:
                        owner[m.group(1)] = name[:-len(".install")]
    return owner


def check_see_also(page, text, owner):
    named = re.findall(r"([\w.-]+)\((\d)\)", section(text, "SEE ALSO"))
    problems = []
    for name, sec in named:
        ref = "%s.%s" % (name, sec)
        if ref not in ESSENTIAL_PAGES and owner.get(ref) != owner.get(page):
            problems.append("SEE ALSO names %s(%s), which %s does not ship (%s does)"
                            % (name, sec, owner.get(page), owner.get(ref, "no package")))
    return problems


def main():
    man_dir = sys.argv[1]
    vou_update = sys.argv[sys.argv.index("--") + 1:]
    found = sorted(f for f in os.listdir(man_dir) if re.match(r"^[\w-]+\.[1-9]$", f))
    failures = []
    owner = shipped_pages()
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
        problems += ["says '%s'" % w for w in WRONG.get(page, []) if w in body]
        if program == "vou-update":
            problems += check_vou_update(text, vou_update)
        problems += check_examples(page, text)
        problems += check_synopsis(program, text)
        problems += check_see_also(page, text, owner)
        failures += ["%s: %s" % (page, p) for p in problems]
        print("%s: %d lines, %s" % (page, text.count("\n"), "ok" if not problems else "FAILED"))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-vou-board
"""Every command the README and the man pages show is run by a transcript,
or listed with the reason it cannot run here (transcripts/elsewhere.txt).

Finds the commands (the README's indented code blocks but the Layout's, each
man page's EXAMPLES), and the commands of the transcripts (their "  $ "
lines). A documented command is run when a transcript runs it as written,
alone or followed by a redirection or a pipe into a filter. Prints the
commands that run elsewhere with their reasons; fails on a command that is
neither run nor listed, and on a listed one that no document shows.

    doc_examples.py SOURCE_DIR
"""
import glob
import os
import re
import sys

# README sections whose code blocks are not commands.
NOT_COMMANDS = {"Layout"}


def strip_comment(line):
    """A command without its trailing comment (two blanks, then #)."""
    return re.split(r"\s{2,}#", line, 1)[0].strip()


def readme_commands(path):
    commands, section, prev_blank, in_block = [], "", True, False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f.read().split("\n"), 1):
            heading = re.match(r"^#+ (.*)", line)
            if heading:
                section = heading.group(1).strip()
            if line.startswith("    ") and (prev_blank or in_block):
                in_block = True
                command = strip_comment(line)
                if command and not command.startswith("#") and section not in NOT_COMMANDS:
                    commands.append((command, "README.md:%d" % n))
            else:
                in_block = False
            prev_blank = not line.strip()
    return commands


def man_commands(path):
    with open(path, encoding="utf-8") as f:
        src = f.read()
    m = re.search(r"^# EXAMPLES\n(.*?)(?=^# |\Z)", src, re.S | re.M)
    if not m:
        return []
    start = src[:m.start(1)].count("\n") + 1
    commands, literal = [], False
    for n, line in enumerate(m.group(1).split("\n"), start):
        if line.startswith("```"):
            literal = not literal
        elif (literal or line.startswith("\t")) and line.strip():
            commands.append((line.strip(), "%s:%d" % (os.path.basename(path), n)))
    return commands


def transcript_commands(folder):
    ran = []
    for t in sorted(glob.glob(os.path.join(folder, "*.t"))):
        with open(t, encoding="utf-8") as f:
            ran += [line[4:].rstrip("\n") for line in f if line.startswith("  $ ")]
    return ran


def elsewhere(path):
    listed = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                command, reason = line.rstrip("\n").split(" -> ", 1)
                listed[command.strip()] = reason.strip()
    return listed


def is_run(command, ran):
    return any(r == command or (r.startswith(command + " ") and re.match(r"^\s*(\||2?>)", r[len(command):]))
               for r in ran)


def main():
    source = sys.argv[1]
    folder = os.path.join(source, "tests", "doc", "transcripts")
    documented = readme_commands(os.path.join(source, "README.md"))
    for page in sorted(glob.glob(os.path.join(source, "man", "*.scd"))):
        documented += man_commands(page)
    ran = transcript_commands(folder)
    listed = elsewhere(os.path.join(folder, "elsewhere.txt"))

    failures, run, shown = [], 0, set()
    for command, where in documented:
        shown.add(command)
        if is_run(command, ran):
            run += 1
        elif command not in listed:
            failures.append("%s: `%s` is neither run by a transcript nor listed in elsewhere.txt" % (where, command))
    print("documented commands: %d; run by the transcripts: %d; cannot run here: %d"
          % (len(documented), run, len(documented) - run - len(failures)))
    for command, reason in listed.items():
        print("  not run here: %s\n      because: %s" % (command, reason))
        if command not in shown:
            failures.append("elsewhere.txt lists `%s`, which no document shows" % command)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

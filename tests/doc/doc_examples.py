#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-vou-board
"""Every command the README and the man pages show is run by a transcript,
or listed with the reason it cannot run here (transcripts/elsewhere.txt).

Finds the commands (the README's indented code blocks but the Layout's, each
man page's EXAMPLES), and the commands of the transcripts (their "  $ "
lines). A documented command is run when a transcript runs it as written,
alone or followed by a redirection or a pipe into a filter; output the
README shows for a command (a block of "$ " lines) must be what the
transcript expects of it, line by line. Prints the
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


def readme_blocks(path):
    """The README's code blocks: (section, [(line number, text)])."""
    blocks, section, prev_blank = [], "", True
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, line in enumerate(lines, 1):
        heading = re.match(r"^#+ (.*)", line)
        if heading:
            section = heading.group(1).strip()
        indent = len(line) - len(line.lstrip(" "))
        in_block = bool(blocks) and blocks[-1][2] == n - 1
        if line.strip() and indent >= 4 and (prev_blank or in_block):
            if not in_block:
                blocks.append([section, [], n, indent])
            blocks[-1][1].append((n, line[blocks[-1][3]:]))
            blocks[-1][2] = n
        prev_blank = not line.strip()
    return [(b[0], b[1]) for b in blocks if b[0] not in NOT_COMMANDS]


def readme_commands(path):
    """The commands of the README with the output it shows for them: in a
    block of "$ " lines, those are the commands and the lines after each its
    output; in any other block every line is a command."""
    commands = []
    for _, lines in readme_blocks(path):
        prompted = any(text.startswith("$ ") for _, text in lines)
        for n, text in lines:
            if prompted and not text.startswith("$ "):
                if commands:
                    commands[-1][2].append(text)
                continue
            command = strip_comment(text[2:] if prompted else text)
            if command and not command.startswith("#"):
                commands.append((command, "README.md:%d" % n, []))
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
            commands.append((line.strip(), "%s:%d" % (os.path.basename(path), n), []))
    return commands


def transcript_commands(folder):
    """Each transcript command with the output lines it expects."""
    ran = []
    for t in sorted(glob.glob(os.path.join(folder, "*.t"))):
        with open(t, encoding="utf-8") as f:
            for line in f.read().split("\n"):
                if line.startswith("  $ "):
                    ran.append((line[4:], []))
                elif line.startswith("  ") and not line.startswith("  > ") and ran:
                    ran[-1][1].append(line[2:])
                else:
                    ran and ran.append(("", []))  # the command's output ends here
    return [r for r in ran if r[0]]


def matches(shown, expected):
    """A line the document shows against the transcript's line for it."""
    if expected.endswith(" (re)"):
        return re.fullmatch(expected[:-5], shown) is not None
    if expected.endswith(" (esc)"):
        expected = expected[:-6].encode("latin1").decode("unicode_escape").encode("latin1").decode("utf-8")
    return shown == expected


def output_problems(command, shown, ran):
    """Why the output the document shows is not what the transcript runs."""
    expected = [out for cmd, out in ran if cmd == command]
    if not shown or not expected:
        return []
    want = expected[0]
    if len(want) != len(shown) or not all(matches(s, e) for s, e in zip(shown, want)):
        return ["shows for `%s` the output\n    %s\n  which its transcript does not give:\n    %s"
                % (command, "\n    ".join(shown), "\n    ".join(want))]
    return []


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
               for r, _ in ran)


def main():
    source = sys.argv[1]
    folder = os.path.join(source, "tests", "doc", "transcripts")
    documented = readme_commands(os.path.join(source, "README.md"))
    for page in sorted(glob.glob(os.path.join(source, "man", "*.scd"))):
        documented += man_commands(page)
    ran = transcript_commands(folder)
    listed = elsewhere(os.path.join(folder, "elsewhere.txt"))

    failures, run, shown = [], 0, set()
    for command, where, output in documented:
        shown.add(command)
        failures += ["%s: %s" % (where, p) for p in output_problems(command, output, ran)]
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

#!/usr/bin/env python3
"""Runs a document's walkthrough as a reader would, so that it stays true.

In the document, a code block whose fence reads ```LANG file=NAME is written
to NAME; in a ```console block, each "$ COMMAND" line is run with bash in the
walkthrough's folder, and the lines after it (up to the next "$ " line or the
block's end) must be its output: stdout, then stderr. A command must exit 0,
unless it ends in "# exits N". Usage: doc_commands.py DOC TOOL_DIR...
"""
import os
import re
import subprocess
import sys
import tempfile


def steps(text):
    """Yields ("file", name, body) and ("run", command, exit_code, output)."""
    blocks = re.finditer(r"^```(\S*)([^\n]*)\n(.*?)^```$", text, re.M | re.S)
    for block in blocks:
        lang, info, body = block.group(1), block.group(2), block.group(3)
        named = re.search(r"\bfile=(\S+)", info)
        if named:
            yield ("file", named.group(1), body)
        elif lang == "console":
            command, output = None, []
            for line in body.splitlines(keepends=True):
                if line.startswith("$ "):
                    if command is not None:
                        yield ("run",) + command + ("".join(output),)
                    command, output = parse_command(line[2:].rstrip("\n")), []
                else:
                    output.append(line)
            if command is not None:
                yield ("run",) + command + ("".join(output),)


def parse_command(line):
    exits = re.search(r"\s+# exits (\d+)$", line)
    if exits:
        return (line[: exits.start()], int(exits.group(1)))
    return (line, 0)


def main():
    doc, tool_dirs = sys.argv[1], sys.argv[2:]
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join(tool_dirs + [env.get("PATH", "")])
    failures = 0
    ran = 0
    with tempfile.TemporaryDirectory() as folder:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for step in steps(text):
            if step[0] == "file":
                with open(os.path.join(folder, step[1]), "w", encoding="utf-8") as out:
                    out.write(step[2])
                continue
            _, command, exit_code, expected = step
            ran += 1
            done = subprocess.run(["bash", "-c", command], cwd=folder, env=env,
                                  capture_output=True, text=True, timeout=60)
            got = done.stdout + done.stderr
            if done.returncode != exit_code or got != expected:
                failures += 1
                print(f"FAIL: $ {command}\n  exit {done.returncode}, expected {exit_code}\n"
                      f"  --- expected output\n{expected}  --- got\n{got}")
    if ran == 0:
        print(f"{doc}: no commands found")
        return 1
    print(f"{doc}: {ran} commands, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

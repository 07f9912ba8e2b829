#!/usr/bin/env python3
"""Writes a tool's manual page and its bash and zsh completions from its own --help text.

The help text is the one source: its first paragraph names the tool and says what it does, a line
starting with "usage:" gives the synopsis, and every line of the form "Heading:" at the left
margin starts a section. Options are the --long and -s words at the start of option lines.

    tool_manual.py --program PATH --name NAME --version V --man OUT.1 --bash OUT --zsh OUT
"""

import argparse
import re
import subprocess
import sys


def roff_text(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def parse(help_text, name):
    lines = help_text.rstrip("\n").split("\n")
    # The first paragraph, up to a blank or a usage line, is the summary.
    first = 0
    while first < len(lines) and lines[first].strip() and \
            not re.match(r"^usage:", lines[first], re.IGNORECASE):
        first += 1
    summary = " ".join(l.strip() for l in lines[:first])
    if summary.startswith(name + ":"):
        summary = summary[len(name) + 1:].strip()
    usage, sections, current = [], [], None
    for line in lines[first:]:
        m = re.match(r"^usage:\s*(.*)$", line, re.IGNORECASE)
        if m and current is None:
            usage.append(m.group(1))
            continue
        if usage and current is None and line.startswith("       "):
            usage.append(line.strip())
            continue
        if re.match(r"^[A-Z][A-Za-z -]*:$", line):
            current = (line[:-1].upper(), [])
            sections.append(current)
            continue
        if current is None:
            if line.strip():
                current = ("DESCRIPTION", [line])
                sections.append(current)
            continue
        current[1].append(line)
    return summary, usage, sections


def options_of(help_text):
    found = []
    for line in help_text.split("\n"):
        m = re.match(r"^\s{1,4}((?:-[A-Za-z0-9](?:,\s*|\s+|$))?(?:--[a-z0-9][a-z0-9-]*[, ]*)*)",
                     line)
        if not m:
            continue
        for word in re.findall(r"(?<![\w-])(--?[A-Za-z0-9][A-Za-z0-9-]*)", m.group(1)):
            if word not in found:
                found.append(word)
    return found


def manual(name, version, summary, usage, sections):
    out = ['.TH %s 1 "" "%s %s" "User Commands"' % (name.upper(), name, version),
           ".SH NAME", "%s \\- %s" % (name, roff_text(summary)), ".SH SYNOPSIS", ".nf"]
    out += [roff_text(u) for u in usage] or [name]
    out.append(".fi")
    for title, body in sections:
        while body and not body[-1].strip():
            body.pop()
        out.append(".SH " + roff_text(title))
        out.append(".nf")
        out += [roff_text(b) for b in body]
        out.append(".fi")
    return "\n".join(out) + "\n"


def option_specs(help_text):
    """(names, argument or None, description) of each option line of the help: one or more
    options (", " apart, each with an optional upper-case argument), then the description
    after two spaces or on the next, deeper indented line."""
    specs = []
    lines = help_text.split("\n")
    opt = r"--?[A-Za-z0-9][A-Za-z0-9-]*(?:[ ][A-Z][A-Z0-9_]*)?"
    for i, line in enumerate(lines):
        m = re.match(r"^\s{1,4}(%s(?:,\s*%s)*)(?:\s{2,}(\S.*))?$" % (opt, opt), line)
        if not m:
            continue
        desc = m.group(2)
        if desc is None:
            if i + 1 >= len(lines) or not lines[i + 1].startswith(" " * 8):
                continue
            desc = lines[i + 1].strip()
        names, arg = [], None
        for part in re.split(r",\s*", m.group(1)):
            word = part.split(" ")
            names.append(word[0])
            if len(word) > 1:
                arg = word[1]
        # "-a, --all" share one meaning; "--kind0 KIND, --kind1 KIND" are options of their own.
        if len(names) > 1 and not (len(names) == 2 and not names[0].startswith("--")):
            for n in names:
                specs.append(([n], arg, desc))
        else:
            specs.append((names, arg, desc.strip()))
    return specs


def zsh_completion(name, specs, subcommands):
    out = ["#compdef " + name, "# zsh completion for %s; generated from its --help text." % name,
           "_arguments -s \\"]
    for names, arg, desc in specs:
        desc = desc.replace("'", "").replace("[", "(").replace("]", ")").replace(":", " ")
        action = ""
        if arg:
            kind = "_files" if arg in ("FILE", "TTY", "PACKAGE", "DESCRIPTION", "OUTPUT") else " "
            action = ":%s:%s" % (arg.lower(), kind)
        group = "(%s)" % " ".join(names) if len(names) > 1 else ""
        for n in names:
            out.append("  '%s%s[%s]%s' \\" % (group, n, desc, action))
    if subcommands:
        out.append("  '1::command:(%s)' \\" % " ".join(subcommands))
    out.append("  '*:file:_files'")
    return "\n".join(out) + "\n"


def completion(name, options, subcommands):
    func = "_" + re.sub(r"[^A-Za-z0-9]", "_", name)
    words = " ".join(options + subcommands)
    return f"""# bash completion for {name}; generated from its --help text.
{func}() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}}
    if [[ $cur == -* || ( $COMP_CWORD -eq 1 && -n "{' '.join(subcommands)}" && $cur != */* ) ]]; then
        COMPREPLY=($(compgen -W "{words}" -- "$cur"))
        [[ ${{#COMPREPLY[@]}} -gt 0 ]] && return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}}
complete -o filenames -F {func} {name}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--bash", required=True)
    ap.add_argument("--zsh", required=True)
    a = ap.parse_args()
    run = subprocess.run([a.program, "--help"], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.strip():
        sys.exit("%s --help failed (exit %d)" % (a.program, run.returncode))
    summary, usage, sections = parse(run.stdout, a.name)
    subcommands = []
    for title, body in sections:
        if title == "SUBCOMMANDS":
            subcommands += [b.split()[0] for b in body if b.strip()]
    with open(a.man, "w") as f:
        f.write(manual(a.name, a.version, summary, usage, sections))
    with open(a.bash, "w") as f:
        f.write(completion(a.name, options_of(run.stdout), subcommands))
    with open(a.zsh, "w") as f:
        f.write(zsh_completion(a.name, option_specs(run.stdout), subcommands))


if __name__ == "__main__":
    main()

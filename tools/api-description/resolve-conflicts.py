# Resolves the conflict blocks a merge left in src/api/openapi.yaml: per key, the merged
# branch's entry wins and ours-only entries are kept after it; two different one-line status
# descriptions of one key are joined, so neither side's text is lost.
# usage: python3 tools/api-description/resolve-conflicts.py <merged branch name>
import os
import re
import sys

import yaml

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src', 'api', 'openapi.yaml')


def entries(block):
    """The block's lines grouped per key: [key, text, indent]."""
    out, cur = [], None
    for line in block.splitlines(True):
        m = re.match(r'^(\s*)("?[\w\-]+"?):', line)
        if m and (cur is None or len(m.group(1)) <= cur[2]):
            cur = [m.group(2), line, len(m.group(1))]
            out.append(cur)
        elif cur is not None:
            cur[1] += line
        else:
            out.append([None, line, 0])
    return out


def description(line):
    """The description of a one-line entry that holds nothing else."""
    try:
        d = yaml.safe_load('x: ' + line.split(':', 1)[1].strip())['x']
        return d.get('description') if isinstance(d, dict) and len(d) == 1 else None
    except Exception:
        return None


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def resolve(m):
    ours, theirs = entries(m.group(1)), entries(m.group(2))
    ours_by_key = {e[0]: e for e in ours if e[0]}
    out, seen = [], set()
    for key, text, indent in theirs:
        mine = ours_by_key.get(key)
        if mine and key.startswith('"') and mine[1] != text and text.count('\n') == 1 and mine[1].count('\n') == 1:
            a, b = description(mine[1]), description(text)
            if a and b and a != b and a not in b and b not in a:
                text = ' ' * indent + key + ': {description: ' + quoted(b + '; also ' + a) + '}\n'
        out.append(text)
        seen.add(key)
    return ''.join(out) + ''.join(e[1] for e in ours if e[0] not in seen)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: python3 tools/api-description/resolve-conflicts.py <merged branch name>')
    with open(DOC) as f:
        text = f.read()
    marker = r'<<<<<<< HEAD\n(.*?)=======\n(.*?)>>>>>>> ' + re.escape(sys.argv[1]) + r'\n'
    text, n = re.subn(marker, resolve, text, flags=re.S)
    with open(DOC, 'w') as f:
        f.write(text)
    print(n, 'conflict blocks resolved')


main()

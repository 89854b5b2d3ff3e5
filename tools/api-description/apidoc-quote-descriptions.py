# Quotes every plain description inside a flow mapping; the parsed document must stay the same.
import re, sys, yaml
p = sys.argv[1]
src = open(p).read()
pat = re.compile(r'(\{[^\n]*?\bdescription: )(?![\'"|>])([^,\[\]{}\n]*?)(\s*)(?=[,}])')
def q(t):
    if "'" not in t: return "'" + t + "'"
    if '"' not in t and '\\' not in t: return '"' + t + '"'
    return "'" + t.replace("'", "''") + "'"
out, n = [], 0
for line in src.split('\n'):
    while True:
        m = pat.search(line)
        if not m or '{' not in line[:m.start(2)]: break
        line = line[:m.start(2)] + q(m.group(2)) + line[m.end(2):]
        n += 1
    out.append(line)
new = '\n'.join(out)
assert yaml.safe_load(new) == yaml.safe_load(src), "parsed document changed"
open(p, 'w').write(new)
print(n, "quoted")

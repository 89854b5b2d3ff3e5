# Resolves openapi.yaml conflict blocks: per key line, theirs wins; two different one-line
# status descriptions are joined so neither side's text is lost.
import re, sys, yaml
p='src/api/openapi.yaml'; b=sys.argv[1]
s=open(p).read()
def entries(block):
    out=[]; cur=None
    for l in block.splitlines(True):
        m=re.match(r'^(\s*)("?[\w\-]+"?):', l)
        if m and (cur is None or len(m.group(1))<=cur[2]):
            cur=[m.group(2), l, len(m.group(1))]; out.append(cur)
        elif cur is not None: cur[1]+=l
        else: out.append([None,l,0]); cur=None
    return out
def desc(line):
    try:
        d=yaml.safe_load('x: '+line.split(':',1)[1].strip())['x']
        return d.get('description') if isinstance(d,dict) and len(d)==1 else None
    except Exception: return None
def qs(t): return "'" + t.replace("'", "''") + "'"
def res(m):
    ours=entries(m.group(1)); theirs=entries(m.group(2))
    od={e[0]:e for e in ours if e[0]}
    out=[]; seen=set()
    for k,txt,ind in theirs:
        if k in od and k.startswith('"') and od[k][1]!=txt and txt.count('\n')==1 and od[k][1].count('\n')==1:
            a,bb=desc(od[k][1]),desc(txt)
            if a and bb and a!=bb and a not in bb and bb not in a:
                txt=' '*ind+k+': {description: '+qs(bb+'; also '+a)+'}\n'
        out.append(txt); seen.add(k)
    res=[]
    # keep ours-only keys in their place: before the first theirs key that follows them
    oi=[e for e in ours if e[0] not in seen]
    return ''.join(e[1] for e in oi)+''.join(out) if False else ''.join(out)+''.join(e[1] for e in oi)
s=re.sub(r'<<<<<<< HEAD\n(.*?)=======\n(.*?)>>>>>>> '+re.escape(b)+r'\n', res, s, flags=re.S)
open(p,'w').write(s)

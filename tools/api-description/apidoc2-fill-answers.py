# Makes src/api/openapi.yaml list the error answers the tests really received.
# usage: python3 apidoc2-fill-answers.py <openapi.yaml> <answers dir> <check output> [--dry]
#   <answers dir>: build-test/api-answers after a scripts/test run (one *.jsonl per process)
#   <check output>: what APIConformance (tests/tooling/check_answers.js) printed for that run
# For every failing (operation, status >= 400) of the check output it looks at the bodies the
# tests received and:
#   - a status the operation does not list: adds '"N": {$ref: "#/components/responses/<Generic>"}'
#     (the generic entry of that status, "...WithoutData" when the answers carry no "data");
#   - a description-only entry: keeps the description and adds the content (ApiResponse,
#     ErrorWithoutData, or ErrorAnswer when both shapes are answered);
#   - an entry whose schema demands "data" while the answers carry none: the same swap.
# Other failures (2xx bodies, answers without a body) are printed for a person to judge.
# The parsed document must change only where it says; duplicate keys are refused (js-yaml later).
import json, os, re, sys, yaml

GENERIC = {400: 'BadRequest', 401: 'Unauthorized', 403: 'Forbidden', 404: 'NotFound', 405: 'MethodNotAllowed',
           409: 'Refused', 410: 'Gone', 413: 'PayloadTooLarge', 415: 'UnsupportedMediaType', 422: 'Unprocessable',
           423: 'Locked', 429: 'TooManyRequests', 500: 'InternalError', 501: 'NotImplemented', 502: 'AgentFailed',
           503: 'Maintenance', 504: 'AgentTimeout', 507: 'InsufficientStorage'}
# Descriptions of generic entries this script may have to create.
NEW_DESC = {
    'MethodNotAllowed': 'The method is not served on this path',
    'Gone': 'The object existed but is gone',
    'PayloadTooLarge': 'The request body is larger than the route accepts',
    'UnsupportedMediaType': 'The request body is not of a type the route accepts',
    'Unprocessable': 'The request is well formed but cannot be carried out ("message" says why)',
    'Locked': 'The object is locked by a running operation',
    'NotImplemented': 'Not available on this server',
    'AgentTimeout': 'The server''s agent did not answer in time',
    'InsufficientStorage': 'Not enough disk space or quota for the operation',
    'Unavailable': 'A service the answer needs is not available',
}
SCHEMA = {'data': 'ApiResponse', 'nodata': 'ErrorWithoutData', 'erroronly': 'ErrorOnly', 'mixed': 'ErrorAnswer'}
SUFFIX = {'data': '', 'nodata': 'WithoutData', 'erroronly': 'Bare', 'mixed': 'AnyShape'}

args = [a for a in sys.argv[1:] if not a.startswith('--')]
dry = '--dry' in sys.argv
docfile, answersdir, checkfile = args
src = open(docfile).read()
doc = yaml.safe_load(src)
L = src.split('\n')


def shape(p):
    return '/'.join('{}' if s[:1] in ':*{' else s for s in p.split('/'))


# Operations by "METHOD shape", as check_answers.js keys them.
opkey = {}
for p, item in doc['paths'].items():
    server = (item.get('servers') or [{'url': '/api/v1'}])[0]['url'].rstrip('/')
    for m, op in item.items():
        if isinstance(op, dict) and 'responses' in op:
            opkey[f'{m.upper()} {shape(server + p)}'] = f'{m} {p}'

# The answers' shapes per (where, status).
seen = {}
for f in sorted(os.listdir(answersdir)):
    if not f.endswith('.jsonl'):
        continue
    for line in open(os.path.join(answersdir, f)):
        if not line.strip():
            continue
        a = json.loads(line)
        methods = ['HEAD', 'GET'] if a['method'] == 'HEAD' else [a['method']]
        where = next((opkey[k] for k in (f'{m} {shape(a["pattern"])}' for m in methods) if k in opkey), None)
        if not where:
            continue
        t = (a.get('type') or '').split(';')[0].strip().lower()
        if t == 'application/json':
            try:
                b = json.loads(a['body'])
                k = 'notobject' if not isinstance(b, dict) else 'data' if 'data' in b else \
                    'nodata' if 'message' in b else 'erroronly'
            except Exception:
                k = 'notjson'
        else:
            k = t or 'empty'
        seen.setdefault((where, a['status']), set()).add(k)


def kind(where, status):
    ks = seen.get((where, status), set())
    if ks <= {'data', 'nodata', 'erroronly'} and ks:
        return 'mixed' if len(ks) > 1 else next(iter(ks))
    return None


# Failing (where, status) pairs of the check output.
fails = {}
for line in open(checkfile):
    line = line.strip()
    m = re.match(r'^(get|put|post|delete|patch|head|options) (\S+): status (\d+) not listed', line) or \
        re.match(r'^(get|put|post|delete|patch|head|options) (\S+) (\d+): ', line)
    if m:
        fails.setdefault((f'{m.group(1)} {m.group(2)}', int(m.group(3))), []).append(line)

# Line positions: per operation its responses block and its status entries.
ind = lambda l: len(l) - len(l.lstrip(' '))
pos = {}
inpaths = inresp = False
cur = None
path = None
for i, l in enumerate(L):
    if not l.strip() or l.lstrip().startswith('#'):
        continue
    d = ind(l)
    if d == 0:
        inpaths = l == 'paths:'
        cur = None
        continue
    if not inpaths:
        continue
    if d <= 6:
        inresp = False
    if d == 2:
        path = l[2:l.rfind(':')].strip('"\'')
        cur = None
    elif d == 4:
        m = l[4:l.find(':')]
        cur = None if m in ('parameters', 'servers') else pos.setdefault(f'{m} {path}', {'st': {}, 'at': 0})
    elif cur is not None and d == 6:
        inresp = l[6:] == 'responses:'
        if inresp:
            cur['at'] = i + 1
    elif cur is not None and inresp:
        if d == 8:
            code = l[8:l.find(':', 8)].strip('"\'')
            cur['st'][code] = [i, i + 1]
            cur['last'] = code
        else:
            cur['st'][cur['last']][1] = i + 1
        cur['at'] = i + 1

responses = doc['components']['responses']
schemas = doc['components']['schemas']
need_resp, need_schema = set(), set()
edits = {}      # line index -> new text
inserts = {}    # line index -> lines inserted before it
manual = []


def generic(status, k):
    base = GENERIC.get(status, f'Error{status}')
    if status == 503:
        base = 'Unavailable' if k else base
    name = base + SUFFIX[k]
    if name not in responses:
        need_resp.add((name, base, k))
    need_schema.add(SCHEMA[k])
    return name


def resp_schema_ref(r):
    """The schema name of a response's application/json content, when it is a plain $ref."""
    if '$ref' in r:
        r = responses.get(r['$ref'].split('/')[-1], {})
    s = (r.get('content') or {}).get('application/json', {}).get('schema') or {}
    return s.get('$ref', '').split('/')[-1] or None


for (where, status), lines in sorted(fails.items()):
    k = kind(where, status)
    p = pos.get(where)
    if status < 400 or k is None or p is None:
        manual.append((where, status, sorted(seen.get((where, status), [])), lines))
        continue
    m, pth = where.split(' ', 1)
    op = doc['paths'][pth][m]
    code = str(status)
    entry = op['responses'].get(code) if code in op['responses'] else op['responses'].get(status)
    if entry is None:
        # New entry, in the order of the statuses.
        at = p['at']
        for c, (s, e) in sorted(p['st'].items(), key=lambda x: x[1][0]):
            if c.isdigit() and int(c) > status:
                at = s
                break
        inserts.setdefault(at, []).append(f'        "{status}": {{$ref: "#/components/responses/{generic(status, k)}"}}')
        continue
    s, e = p['st'][code]
    line = edits.get(s, L[s])
    want = SCHEMA[k]
    need_schema.add(want)
    if set(entry) == {'description'} and L[s].rstrip().split(':', 1)[1].strip().startswith('{'):
        line = edits.get(e - 1, L[e - 1])
        assert line.rstrip().endswith('}'), line
        edits[e - 1] = line.rstrip()[:-1] + f', content: {{application/json: {{schema: {{$ref: "#/components/schemas/{want}"}}}}}}}}'
    elif set(entry) == {'description'} and L[s].rstrip().endswith(':'):
        inserts.setdefault(e, []).append(
            f'          content: {{application/json: {{schema: {{$ref: "#/components/schemas/{want}"}}}}}}')
    elif e - s == 1 and set(entry) == {'$ref'}:
        name = entry['$ref'].split('/')[-1]
        if resp_schema_ref(entry) == want:
            manual.append((where, status, sorted(seen[(where, status)]), lines))
            continue
        base = next((b for b in GENERIC.values() if name == b or name.startswith(b)), None)
        if base is None and name != 'Unavailable':
            manual.append((where, status, sorted(seen[(where, status)]), lines))
            continue
        edits[s] = line.replace(f'responses/{name}"', f'responses/{generic(status, k)}"')
    else:
        cur = resp_schema_ref(entry)
        if cur in SCHEMA.values() and cur != want:
            hits = [j for j in range(s, e) if f'$ref: "#/components/schemas/{cur}"' in L[j]]
            if len(hits) == 1:
                edits[hits[0]] = edits.get(hits[0], L[hits[0]]).replace(f'schemas/{cur}"', f'schemas/{want}"')
                continue
        manual.append((where, status, sorted(seen.get((where, status), [])), lines))

# New shared entries: the generic responses after AgentFailed, ErrorAnswer after ErrorWithoutData.
def block_end(start):
    j = start + 1
    while j < len(L) and (not L[j].strip() or ind(L[j]) > 4):
        j += 1
    return j


comp_at = None
if 'ErrorAnswer' in need_schema:
    need_schema.add('ErrorOnly')
for i, l in enumerate(L):
    if l == '    AgentFailed:':
        comp_at = block_end(i)
    if l == '    ErrorWithoutData:' and 'ErrorOnly' in need_schema and 'ErrorOnly' not in schemas:
        inserts.setdefault(block_end(i), []).extend([
            '    ErrorOnly:',
            '      description: \'A refusal answered with only "error"\'',
            '      type: object',
            '      required: [error]',
            '      properties:',
            '        error: {type: string}'])
    if l == '    ErrorWithoutData:' and 'ErrorAnswer' in need_schema and 'ErrorAnswer' not in schemas:
        inserts.setdefault(block_end(i), []).extend([
            '    ErrorAnswer:',
            '      description: \'A refusal some paths answer with "data" (null), others without it\'',
            '      anyOf:',
            '        - $ref: "#/components/schemas/ApiResponse"',
            '        - $ref: "#/components/schemas/ErrorWithoutData"',
            '        - $ref: "#/components/schemas/ErrorOnly"'])
for name, base, k in sorted(need_resp):
    desc = responses[base]['description'] if base in responses else NEW_DESC.get(base, f'Refused ({base})')
    q = "'" + desc.replace("'", "''") + "'"
    inserts.setdefault(comp_at, []).extend([
        f'    {name}:', f'      description: {q}', '      content:', '        application/json:',
        f'          schema: {{$ref: "#/components/schemas/{SCHEMA[k]}"}}'])

out = []
for i, l in enumerate(L):
    out += inserts.get(i, [])
    out.append(edits.get(i, l))
new = '\n'.join(out)
yaml.safe_load(new)  # still YAML
n_ins = sum(len(v) for k, v in inserts.items() if k != comp_at)
print(f'{len(fails)} failing pairs; {len(edits)} entries changed, {n_ins} lines added, '
      f'{len(need_resp)} shared responses added', file=sys.stderr)
for where, status, ks, lines in manual:
    print(f'MANUAL {where} {status} answered={ks}: {lines[0]}', file=sys.stderr)
if not dry:
    open(docfile, 'w').write(new)

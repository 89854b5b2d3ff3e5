# Python twin of servedDocument over /work/shared/routes.tsv, for checking the tools before the build.
import re,sys
chains={'administrator':'Admin','public':'Public','reseller':'Reseller','setup':'Setup','signed-in':'SignedIn','webhook':'Webhook'}
twins=["/sites","/waf","/domains","/domain-aliases","/subdomains","/databases","/ftp","/email","/cron","/backup","/dns","/protected-dirs","/error-documents","/wordpress","/joomla"]
def intwin(p): return any(p==g or p.startswith(g+'/') for g in twins)
rows=[]
for l in open('/work/shared/routes.tsv'):
    if l.startswith('#'): continue
    m,p,c,_=l.rstrip('\n').split('\t')
    rows.append((m,p[len('/api/v1'):],chains[c]))
def shape(p): return '/'.join('{}' if s[:1] in ':*{' else s for s in p.split('/'))
def idp(p): return any(s[:1]==':' and (s[1:]=='id' or s.endswith('Id') or s.endswith('ID') or s.endswith('_id')) for s in p.split('/'))
def answers(m,p,c,body):
    out=[]
    def add(s,r):
        if s not in [x[0] for x in out]: out.append((s,r))
    maint=not p.startswith('/auth/') and not p.startswith('/setup/')
    if c=='Setup': add(403,'Forbidden')
    if c=='SignedIn': add(401,'Unauthorized'); add(429,'TooManyRequests')
    if c in ('Reseller','Webhook','Admin'): add(401,'Unauthorized'); add(403,'Forbidden'); add(429,'TooManyRequests')
    if maint: add(503,'Maintenance')
    if idp(p) or body: add(400,'BadRequest')
    if ':' in p or '*' in p or (c=='SignedIn' and intwin(p)): add(404,'NotFound')
    return out
L=open(sys.argv[1]).read().split('\n')
ops={}
inpaths=False; op=None; inresp=False; sh=None
def ind(l): return len(l)-len(l.lstrip(' '))
for i,l in enumerate(L):
    if not l.strip() or l.lstrip().startswith('#'): continue
    d=ind(l)
    if d==0: inpaths=(l=='paths:'); op=None; continue
    if not inpaths: continue
    if d<=6: inresp=False
    if d==2: sh=shape(l[2:l.rfind(':')].strip('"\'')); op=None
    elif d==4:
        m=l[4:l.find(':')]
        op=None if m in ('parameters','servers') else ops.setdefault((m,sh),{'st':set(),'at':0,'body':False})
    elif op is not None and d==6:
        if l[6:].startswith('requestBody:'): op['body']=True
        inresp= l[6:]=='responses:'
        if inresp: op['at']=i+1
    elif op is not None and inresp:
        if d==8: op['st'].add(l[8:l.find(':',8)].strip('"\''))
        op['at']=i+1
ins={}; done=set()
for m,p,c in rows:
    s=shape(p)
    for k,o in ops.items():
        if k[1]!=s or (m!='ANY' and k[0]!=m.lower()) or not o['at'] or k in done: continue
        done.add(k)
        for st,r in answers(m,p,c,o['body']):
            if str(st) in o['st']: continue
            ins.setdefault(o['at'],[]).append('        "%d": {$ref: "#/components/responses/%s"}'%(st,r))
out=[]
for i,l in enumerate(L):
    out+=ins.get(i,[]); out.append(l)
open(sys.argv[2],'w').write('\n'.join(out))
print(sum(len(v) for v in ins.values()),'added')

import yaml,sys
class L(yaml.SafeLoader): pass
dups=[]
def c(loader,node,deep=False):
    keys={}
    for k,v in node.value:
        kk=loader.construct_object(k,deep=deep)
        if kk in keys: dups.append((kk,keys[kk],k.start_mark.line+1))
        keys[kk]=k.start_mark.line+1
    return yaml.SafeLoader.construct_mapping(loader,node,deep)
L.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG,c)
yaml.load(open(sys.argv[1]),Loader=L)
for d in dups: print(d)

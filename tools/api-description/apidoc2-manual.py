# The hand-judged fixes of apidoc2 (2xx bodies the check cannot fill by itself); each replace
# must hit exactly as often as stated, and the result must still be YAML.
import sys, yaml
p_doc = sys.argv[1]
s = open(p_doc).read()
def rep(old, new, n):
    c = s.count(old)
    if new in s:
        return s  # done before
    assert c == n, (c, old[:200])
    return s.replace(old, new)

# The extension proxy passes the extension's answer on as it stands: any JSON, or any other type.
s = rep('''          description: The extension's answer as it stands
          content:
            application/json:
              schema:
                allOf:
                - {$ref: "#/components/schemas/ApiResponse"}
                - type: object
                  properties:
                    data:
                      type: object
                      additionalProperties: true
                      description: 'The extension''s own answer, passed on as it stands (any JSON it sends). GET /ext/{extensionId}/status answers the panel''s own object instead: configured, enabled (booleans), provider, model (texts)'
''', '''          description: The extension's answer as it stands
          content:
            application/json:
              schema:
                description: 'The extension''s own answer, passed on as it stands (any JSON it sends). GET /ext/{extensionId}/status answers the panel''s own envelope instead, its "data" an object of configured, enabled (booleans), provider, model (texts)'
            "*/*":
              schema: {type: string, format: binary, description: 'Any other answer of the extension, byte for byte'}
''', 5)

def in_path(path, old, new, n):
    """Replace inside the block of one path (from its key to the next path key)."""
    global s
    start = s.index('\n  ' + path + ':\n') + 1
    end = s.find('\n  /', start + 1) + 1
    block = s[start:end]
    c = block.count(old)
    if new in block:
        return
    assert c == n, (path, c, old)
    s = s[:start] + block.replace(old, new) + s[end:]

# An extension's id is the text of its manifest.
for p in ('/admin/extensions/{id}/enable', '/admin/extensions/{id}/disable', '/admin/extensions/install-from-url'):
    in_path(p, '                        id: {type: integer}\n', '                        id: {type: string}\n', 1)
# The catalogue's entries pass as it lists them: an "id" that is no text is kept too.
in_path('/admin/extensions/marketplace', '                          id: {type: string}\n',
        '                          id: {description: \'The entry\'\'s id as the catalogue lists it (a text in a valid catalogue)\'}\n', 1)
open(p_doc, 'w').write(s)
yaml.safe_load(s)

# The webmail redirect answers a page that signs the mailbox in (200, HTML), its refusals in plain text.
in_path('/email/webmail-redirect',
        '''        "302": {description: 'Redirect (302) to the webmail with the mailbox signed in'}\n''',
        '''        "200": {description: 'A page that signs the mailbox in to the webmail and moves on to it', content: {text/html: {schema: {type: string}}}}
        "400": {description: 'No token', content: {text/plain: {schema: {type: string}}}}
        "410": {description: 'The token is unknown, spent or expired', content: {text/plain: {schema: {type: string}}}}
        "500": {description: 'The mailbox or its password could not be read', content: {text/plain: {schema: {type: string}}}}\n''', 1)
open(p_doc, 'w').write(s)
yaml.safe_load(s)

# The agent's module list passes unchanged, null when it sends none.
in_path('/prestashop/modules/list', '''                    data:
                      type: array
                      items:
''', '''                    data:
                      type: array
                      nullable: true
                      description: 'The agent''s list unchanged; null when it sends none'
                      items:
''', 1)
# A scan answers a list of the installations found (an empty list when none).
start = s.index('\n  /prestashop/scan:\n') + 1
end = s.find('\n  /', start + 1) + 1
block = s[start:end].split('\n')
if not any(l == '                      type: array' for l in block):
    i = block.index('                    data:')
    j = i + 1
    while block[j].startswith('                      '):
        j += 1
    block[i + 1:j] = ['                      type: array', '                      items:'] + ['  ' + l for l in block[i + 1:j]]
    s = s[:start] + '\n'.join(block) + s[end:]
open(p_doc, 'w').write(s)
yaml.safe_load(s)

# Reconcile counts the snapshots in the storage.
in_path('/admin/backup/schedules/{id}/reconcile', '                        live_snapshots: {type: string}\n',
        '                        live_snapshots: {type: integer}\n', 1)
# Settings and their definitions are the stored JSON as it stands (an object, or null when none).
in_path('/admin/extensions/{id}/settings', '''                        definitions: {type: string}
                        values: {type: string}
''', '''                        definitions: {description: 'The manifest''s settings definitions as stored (any JSON; null when none)'}
                        values: {description: 'The stored values by key, secrets masked (any JSON)'}
''', 1)
# An extension's name and description are the manifest's values as they stand (a text, or any JSON).
s = rep('''        name: {type: string}
        description: {type: string}
        version: {type: string}
        type: {type: string}
        author: {type: string}
        enabled: {type: boolean}
        installed_at: {type: string, format: date-time}
''', '''        name: {description: 'The manifest''s name as it stands (a text, or any JSON it holds)'}
        description: {description: 'The manifest''s description as it stands (a text, or any JSON it holds)'}
        version: {type: string}
        type: {type: string}
        author: {type: string}
        enabled: {type: boolean}
        installed_at: {type: string, format: date-time}
''', 1)
# The frame refuses a request whose Origin header is not valid text, before any route (no body).
if '"403": {description: \'An Origin header' not in s:
    in_path('/health', '''        "200":
          description: The server is up
''', '''        "403": {description: 'An Origin header that is not valid text or not allowed; no body'}
        "200":
          description: The server is up
''', 1)
open(p_doc, 'w').write(s)
yaml.safe_load(s)

# A log download passes on the agent's Content-Type, whatever it is.
for p in ('/admin/sites/{id}/logs/download', '/sites/{id}/logs/download'):
    in_path(p, '''          description: The log file
          content:
            application/octet-stream:
              schema: {type: string, format: binary}
''', '''          description: The log file, with the Content-Type the agent gave it
          content:
            "*/*":
              schema: {type: string, format: binary}
''', 1)
# The install routes answer their refusals in plain text; the binary honours Range and If-Modified-Since.
in_path('/agent-install/{token}', '''        "404": {description: 'Unknown or expired token'}\n''',
        '''        "404": {description: 'Unknown or expired token', content: {text/plain: {schema: {type: string}}}}\n''', 1)
in_path('/agent-install/{token}/binary', '''        "404": {description: 'Unknown or expired token'}\n''',
        '''        "206": {description: 'The asked byte range (Range)', content: {application/octet-stream: {schema: {type: string, format: binary}}}}
        "304": {description: 'Not modified since If-Modified-Since'}
        "404": {description: 'Unknown or expired token', content: {text/plain: {schema: {type: string}}}}\n''', 1)
in_path('/logos/{filename}', '''        "304": {description: 'Not modified since If-Modified-Since'}\n''',
        '''        "206": {description: 'The asked byte range (Range)', content: {image/*: {schema: {type: string, format: binary}}}}
        "304": {description: 'Not modified since If-Modified-Since'}\n''', 1)
open(p_doc, 'w').write(s)
yaml.safe_load(s)

# The active list and the package permissions as the handlers build them.
in_path('/extensions/active', '''                        properties:
                          default: {type: string}
                          icon: {type: string}
                          id: {type: integer}
                          label: {type: string}
                          name: {type: string}
                          package_key: {type: string}
                          path: {type: string}
                          permissions: {type: string}
                          position: {type: string}
                          roles: {type: string}
                          sidebar: {type: string}
                          type: {type: string}
                          version: {type: string}
''', '''                        properties:
                          id: {type: string}
                          name: {type: object, additionalProperties: {type: string}, description: 'The manifest''s name by language code'}
                          type: {type: string}
                          version: {type: string}
                          sidebar:
                            type: object
                            description: 'The manifest''s sidebar entry; left out when it has none'
                            properties:
                              icon: {type: string}
                              label: {type: object, additionalProperties: {type: string}}
                              path: {type: string}
                              position: {type: string}
                              roles: {type: array, items: {type: string}}
                          permissions:
                            type: object
                            description: 'Left out unless "package_key" is set'
                            properties:
                              package_key: {type: string}
                              default: {type: boolean}
''', 1)
in_path('/admin/extensions/permissions', '''                          default: {type: string}
                          extension_id: {type: integer}
                          key: {type: string}
                          label: {type: string}
''', '''                          default: {type: boolean}
                          extension_id: {type: string}
                          key: {type: string}
                          label: {type: object, additionalProperties: {type: string}, description: 'The manifest''s name by language code'}
''', 1)
open(p_doc, 'w').write(s)
yaml.safe_load(s)

# The proxy's answer is the extension's own, of whatever type it gives: no envelope to describe.
s = rep('''            application/json:
              schema:
                description: 'The extension''s own answer, passed on as it stands (any JSON it sends). GET /ext/{extensionId}/status answers the panel''s own envelope instead, its "data" an object of configured, enabled (booleans), provider, model (texts)'
            "*/*":
              schema: {type: string, format: binary, description: 'Any other answer of the extension, byte for byte'}
''', '''            "*/*":
              schema: {description: 'The extension''s own answer byte for byte, of the type it gives (any JSON or anything else). GET /ext/{extensionId}/status answers the panel''s own envelope instead, its "data" an object of configured, enabled (booleans), provider, model (texts)'}
''', 5)
open(p_doc, 'w').write(s)
yaml.safe_load(s)

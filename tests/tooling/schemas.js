// The API description's schemas as JSON Schema for ajv: "#/components/..." references point
// into one registered schema, OpenAPI's own annotations are known keywords, and any other key
// in a schema is an error (strict schema mode), so a stray key cannot pass unseen.
'use strict';
const Ajv = require('ajv');
const addFormats = require('ajv-formats');

function rewriteRefs(node) {
  if (Array.isArray(node)) return node.map(rewriteRefs);
  if (!node || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    out[k] = k === '$ref' && typeof v === 'string' && v.startsWith('#/components/schemas/')
      ? 'openapi#/definitions/' + v.slice('#/components/schemas/'.length)
      : rewriteRefs(v);
  }
  return out;
}

function makeAjv(doc) {
  const ajv = new Ajv({
    strict: true, strictTypes: false, strictTuples: false, strictRequired: false,
    allErrors: true, allowUnionTypes: true,
  });
  addFormats(ajv);
  for (const f of ['int32', 'int64', 'float', 'double', 'byte', 'binary', 'password']) ajv.addFormat(f, true);
  for (const k of ['example', 'xml', 'externalDocs', 'discriminator']) ajv.addKeyword(k);
  // OpenAPI extension keywords ("x-..."), wherever the document uses them.
  const extensions = new Set();
  (function walk(n) {
    if (!n || typeof n !== 'object') return;
    for (const [k, v] of Object.entries(n)) {
      if (k.startsWith('x-')) extensions.add(k);
      walk(v);
    }
  })(doc);
  for (const k of extensions) ajv.addKeyword(k);
  ajv.addSchema({ $id: 'openapi', definitions: rewriteRefs((doc.components || {}).schemas || {}) });
  return ajv;
}

// "#/components/responses/X" followed to its definition.
function responseOf(doc, r) {
  for (let i = 0; r && r.$ref && i < 8; ++i) r = doc.components.responses[r.$ref.split('/').pop()];
  return r;
}

module.exports = { makeAjv, rewriteRefs, responseOf };

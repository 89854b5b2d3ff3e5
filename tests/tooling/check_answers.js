// The answers the tests received, held against the served API description:
// usage: node check_answers.js <openapi.yaml> <directory of *.jsonl records>
// Each record is one answer of a described route: {"method", "pattern" (the route, ":name"
// parameters), "status", "type" (Content-Type), "body" (the JSON text, for JSON answers), "cut" (set instead of "body" when the answer was longer than the record keeps)}.
// An answer of a described operation fails when the operation does not list its status, when the listed answer names no content of its type, or when its JSON body does
// not match the listed schema (ajv, strict schema mode); a page of a list ({"data", "total",
// "page", "per_page", "total_pages"}, bare or as "data") fails when the operation names no
// "page" and "per_page" query parameters. Prints each distinct failure with the number of
// answers behind it and exits 1 when there is one.
'use strict';
const fs = require('fs');
const path = require('path');
const yaml = require('js-yaml');
const { makeAjv, rewriteRefs, responseOf } = require('./schemas');

const shapeOf = (p) => p.split('/').map((s) => (/^[:*{]/.test(s) ? '{}' : s)).join('/');

function main() {
  const [docFile, dir] = process.argv.slice(2);
  const doc = yaml.load(fs.readFileSync(docFile, 'utf8'), { json: false });
  const ajv = makeAjv(doc);

  // Operations by "METHOD shape" of their full path ("/api/v1" unless the path names its own server).
  const ops = new Map();
  for (const [p, item] of Object.entries(doc.paths)) {
    const server = item.servers && item.servers[0] ? item.servers[0].url.replace(/\/$/, '') : '/api/v1';
    for (const [method, op] of Object.entries(item))
      if (op && op.responses) ops.set(`${method.toUpperCase()} ${shapeOf(server + p)}`, { op, item, where: `${method} ${p}` });
  }
  const parameterOf = (x) => (x && x.$ref ? doc.components.parameters[x.$ref.split('/').pop()] : x) || {};
  const choosesPage = ({ op, item }) => {
    const names = [...(item.parameters || []), ...(op.parameters || [])].map(parameterOf)
      .filter((x) => x.in === 'query').map((x) => x.name);
    return names.includes('page') && names.includes('per_page');
  };
  const isPage = (o) => !!o && typeof o === 'object' && Array.isArray(o.data) &&
    ['total', 'page', 'per_page', 'total_pages'].every((k) => k in o);

  const validators = new Map();
  const validator = (key, schema) => {
    if (!validators.has(key)) validators.set(key, ajv.compile(rewriteRefs(schema)));
    return validators.get(key);
  };

  const failures = new Map();
  const fail = (text) => failures.set(text, (failures.get(text) || 0) + 1);
  let answers = 0;
  const covered = new Set();
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.jsonl')).sort()) {
    for (const line of fs.readFileSync(path.join(dir, f), 'utf8').split('\n')) {
      if (!line) continue;
      const a = JSON.parse(line);
      ++answers;
      const methods = a.method === 'HEAD' ? ['HEAD', 'GET'] : [a.method];
      const found = methods.map((m) => ops.get(`${m} ${shapeOf(a.pattern)}`)).find(Boolean);
      // Routes a test registers itself are no part of the API; Frame.EveryServedRouteIsDescribed
      // holds every route of the real table to the document.
      if (!found) continue;
      covered.add(found.where);
      const listed = found.op.responses[String(a.status)] || found.op.responses.default;
      if (!listed) {
        fail(`${found.where}: status ${a.status} not listed`);
        continue;
      }
      const r = responseOf(doc, listed);
      const content = r.content || {};
      const type = (a.type || '').split(';')[0].trim().toLowerCase();
      if (!type) {
        if (Object.keys(content).length && a.status !== 204 && a.status !== 304 && !(a.status >= 300 && a.status < 400))
          fail(`${found.where} ${a.status}: answered without a body, described with one`);
        continue;
      }
      const media = content[type] ||
        Object.entries(content).find(([k]) => k.endsWith('/*') && type.startsWith(k.slice(0, -1)))?.[1] ||
        content['*/*'];
      if (!media) {
        fail(`${found.where} ${a.status}: ${type} not described (${Object.keys(content).join(', ') || 'no content'})`);
        continue;
      }
      if (type !== 'application/json' || !media.schema || a.cut) continue;
      let body;
      try {
        body = JSON.parse(a.body);
      } catch (e) {
        fail(`${found.where} ${a.status}: not JSON`);
        continue;
      }
      if ((isPage(body) || isPage(body && body.data)) && !choosesPage(found))
        fail(`${found.where}: answers a page, names no page and per_page parameters`);
      const validate = validator(`${found.where} ${a.status} ${type}`, media.schema);
      if (!validate(body)) {
        const why = validate.errors.slice(0, 3).map((e) => `${e.instancePath || '/'} ${e.message}`).join('; ');
        fail(`${found.where} ${a.status}: ${why}`);
      }
    }
  }
  // Mismatches already known and not yet fixed in the description, one per line as printed
  // (without the count): they are reported, not failed, so that no new one slips in meanwhile.
  const knownFile = path.join(__dirname, 'known-mismatches.txt');
  const known = new Set(fs.existsSync(knownFile)
    ? fs.readFileSync(knownFile, 'utf8').split('\n').filter((l) => l && !l.startsWith('#')) : []);
  let failed = 0, fresh = 0;
  for (const [text, n] of [...failures.entries()].sort()) {
    console.log(`${known.has(text) ? 'known: ' : ''}${text}${n > 1 ? ` (${n} answers)` : ''}`);
    failed += n;
    if (!known.has(text)) ++fresh;
  }
  console.log(`${answers} answers of ${covered.size} operations, ${answers - failed} match; ${fresh} new mismatches`);
  return fresh ? 1 : 0;
}

process.exit(main());

// The served API description read by tools others wrote, as a client would:
// usage: node validate_document.js <openapi.yaml>
//  1. js-yaml, the parser the docs page's client uses, without leniency: a key written
//     twice in one mapping stops it;
//  2. swagger-parser against the OpenAPI 3.0 schema (a stray key in a schema, an unknown
//     field, a path parameter without its definition, an operationId used twice);
//  3. every schema of the document compiled by ajv in strict mode (an unknown keyword, or
//     "nullable" without a "type" beside it).
// Prints each problem and exits 1 when there is one.
'use strict';
const fs = require('fs');
const yaml = require('js-yaml');
const SwaggerParser = require('@apidevtools/swagger-parser');
const { makeAjv, rewriteRefs, responseOf } = require('./schemas');

async function main() {
  const file = process.argv[2];
  const text = fs.readFileSync(file, 'utf8');
  let doc;
  try {
    doc = yaml.load(text, { filename: file, json: false });
  } catch (e) {
    console.error('strict YAML: ' + e.message);
    return 1;
  }
  try {
    await SwaggerParser.validate(JSON.parse(JSON.stringify(doc)));
  } catch (e) {
    console.error('OpenAPI 3.0: ' + e.message);
    return 1;
  }
  let failed = 0;
  let ajv;
  try {
    ajv = makeAjv(doc);
    ajv.getSchema('openapi#');
  } catch (e) {
    console.error('components/schemas: ' + e.message);
    return 1;
  }
  const compile = (where, schema) => {
    try {
      ajv.compile(rewriteRefs(schema));
    } catch (e) {
      console.error(where + ': ' + e.message);
      ++failed;
    }
  };
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (!op || typeof op !== 'object' || !op.responses) continue;
      for (const [type, media] of Object.entries((op.requestBody && op.requestBody.content) || {}))
        if (media.schema) compile(`${method} ${path} request ${type}`, media.schema);
      for (const [status, r] of Object.entries(op.responses))
        for (const [type, media] of Object.entries((responseOf(doc, r) || {}).content || {}))
          if (media.schema) compile(`${method} ${path} ${status} ${type}`, media.schema);
    }
  }
  return failed ? 1 : 0;
}

main().then((rc) => process.exit(rc), (e) => {
  console.error(e);
  process.exit(1);
});

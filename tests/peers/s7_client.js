// S7 client on node-snap7's S7Client, for checking what a test wrote and for the benchmark.
// Usage:
//   node s7_client.js read  <host> <DB<n>|PE|PA|MK> <start> <bytes>     prints the bytes as hex
//   node s7_client.js write <host> <DB<n>|PE|PA|MK> <start> <hex>
//   node s7_client.js multi <host> <rounds> <items json>                 prints "ns_per_round <n>"
//     items: [{"Area":132,"WordLen":2,"DBNumber":1,"Start":0,"Amount":4}, …] (ReadMultiVars form)
// Connects to rack 0, slot 1 on port 102. Exits 1 with the error text on failure.
'use strict';
const snap7 = require('node-snap7');

const [mode, host, ...rest] = process.argv.slice(2);
const client = new snap7.S7Client();

function fail(what) {
  console.error(`${what}: ${client.ErrorText(client.LastError())}`);
  process.exit(1);
}

function area(name) {
  const db = /^DB(\d+)$/.exec(name);
  if (db) return { area: client.S7AreaDB, db: Number(db[1]) };
  const kinds = { PE: client.S7AreaPE, PA: client.S7AreaPA, MK: client.S7AreaMK };
  if (!(name in kinds)) {
    console.error(`unknown area ${name}`);
    process.exit(2);
  }
  return { area: kinds[name], db: 0 };
}

if (!client.ConnectTo(host, 0, 1)) fail('connect');

if (mode === 'read') {
  const { area: a, db } = area(rest[0]);
  const data = client.ReadArea(a, db, Number(rest[1]), Number(rest[2]), client.S7WLByte);
  if (!data) fail('read');
  console.log(data.toString('hex'));
} else if (mode === 'write') {
  const { area: a, db } = area(rest[0]);
  const bytes = Buffer.from(rest[2], 'hex');
  if (!client.WriteArea(a, db, Number(rest[1]), bytes.length, client.S7WLByte, bytes)) fail('write');
} else if (mode === 'multi') {
  const rounds = Number(rest[0]);
  const items = JSON.parse(rest[1]);
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; ++i) {
    const results = client.ReadMultiVars(items);
    if (!results) fail('read');
    for (const r of results) {
      if (r.Result !== 0) {
        console.error(`item error ${r.Result}`);
        process.exit(1);
      }
    }
  }
  const elapsed = process.hrtime.bigint() - start;
  console.log(`ns_per_round ${elapsed / BigInt(rounds)}`);
} else {
  console.error('usage: node s7_client.js read|write|multi <host> …');
  process.exit(2);
}
client.Disconnect();

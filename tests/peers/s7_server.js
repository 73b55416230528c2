// S7 test peer on node-snap7's S7Server.
// Usage: node s7_server.js <bind address> [area ...]
//   area: DB<n>:<size>[:<hex content>] | PE|PA|MK|CT|TM:<size>[:<hex content>]
//   e.g.  node s7_server.js 127.0.0.1 DB1:64 DB10:32:0000 PE:16 PA:16 MK:16
// Listens on port 102 (the ISO-on-TCP port; binding it needs root). Prints "ready" once listening
// and stops on SIGTERM or SIGINT.
// With S7_SERVER_DEMO=DB<n> (a registered DB of at least 6 bytes) the values of that DB move every
// second: INT at byte 0 counts up, REAL at byte 2 is a temperature between 20 and 23 °C.
'use strict';
const snap7 = require('node-snap7');

const [bind, ...specs] = process.argv.slice(2);
if (!bind) {
  console.error('usage: node s7_server.js <bind address> [area ...]');
  process.exit(2);
}

const server = new snap7.S7Server();
const kinds = { PE: server.srvAreaPE, PA: server.srvAreaPA, MK: server.srvAreaMK,
                CT: server.srvAreaCT, TM: server.srvAreaTM };
const buffers = [];  // registered buffers stay referenced for the server's lifetime
for (const area of specs) {
  const [name, sizeText, hex] = area.split(':');
  const size = Number(sizeText);
  if (!Number.isInteger(size) || size <= 0) {
    console.error(`bad area size in ${area}`);
    process.exit(2);
  }
  const buffer = Buffer.alloc(size);
  if (hex) Buffer.from(hex, 'hex').copy(buffer);
  buffers.push(buffer);
  const db = /^DB(\d+)$/.exec(name);
  let ok;
  if (db) ok = server.RegisterArea(server.srvAreaDB, Number(db[1]), buffer);
  else if (name in kinds) ok = server.RegisterArea(kinds[name], buffer);
  else {
    console.error(`unknown area ${name}`);
    process.exit(2);
  }
  if (!ok) {
    console.error(`cannot register ${area}: ${server.ErrorText(server.LastError())}`);
    process.exit(1);
  }
}

if (!server.StartTo(bind)) {
  console.error(`cannot listen on ${bind}:102: ${server.ErrorText(server.LastError())}`);
  process.exit(1);
}
console.log('ready');

const demo = /^DB(\d+)$/.exec(process.env.S7_SERVER_DEMO || '');
if (demo) {
  const index = Number(demo[1]);
  const values = Buffer.alloc(6);
  const started = Date.now();
  let counter = 0;
  setInterval(() => {
    counter = (counter + 1) & 0x7fff;
    values.writeInt16BE(counter, 0);
    values.writeFloatBE(21.5 + 1.5 * Math.sin((Date.now() - started) / 60000), 2);
    const area = buffers.find((b, i) => specs[i].split(':')[0] === `DB${index}`);
    if (!area || area.length < values.length) return;
    values.copy(area);
    server.SetArea(server.srvAreaDB, index, area);
  }, 1000);
}

function stop() {
  server.Stop();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

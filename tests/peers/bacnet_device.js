// BACnet/IP test device on npm node-bacnet 0.2.4, for the BACnet stack's live tests.
// Usage: node bacnet_device.js <bind address> <port> <device instance> <max APDU> <broadcast address>
// Never bind 0.0.0.0 or broadcast to 255.255.255.255 here: both leave the machine.
// Objects: AI 1, AV 1, BI 1, BO 1, MV 1 (present-value and object-name each).
// Lines on standard output: "listening", "who-is <low> <high>", "i-am-sent <address or broadcast>",
// "read <type>:<instance> <property>", "rpm <count>", "write <type>:<instance> value <v> tag <t>
// priority <p|none>", "our-name <text>" / "our-name-error <message>",
// "our-write-ok" / "our-write-error <message> pdu <APDU type byte in hex>", "ok <command>" once
// abort, silence or normal has taken effect.
// Commands on standard input, one a line: "abort <reason>" (the next confirmed request gets an
// Abort), "silence" (confirmed requests go unanswered), "normal", "iam-broadcast" (an I-Am to the
// broadcast address), "read-our-name <address>" and "write-our-device <address>" (node-bacnet as a
// client against the stack under test).
'use strict';
const Bacnet = require('node-bacnet');
const baNpdu = require('node-bacnet/lib/npdu');
const baApdu = require('node-bacnet/lib/apdu');
const baIAm = require('node-bacnet/lib/services/i-am');
const readline = require('readline');

const E = Bacnet.enum;
const [bind, portText, idText, maxApduText, broadcast] = process.argv.slice(2);
if (!bind || !portText || !idText || !maxApduText || !broadcast) {
  console.error('usage: node bacnet_device.js <bind> <port> <device> <max APDU> <broadcast>');
  process.exit(2);
}
if (bind === '0.0.0.0' || broadcast === '255.255.255.255') {
  console.error('refusing addresses that leave the machine');
  process.exit(2);
}
const PORT = Number(portText);
const DEVICE = Number(idText);
const MAX_APDU = Number(maxApduText);
const T = E.ObjectType;
const P = E.PropertyIdentifier;
const A = E.ApplicationTag;

const dev = new Bacnet({ interface: bind, port: PORT, broadcastAddress: broadcast, apduTimeout: 2000, reuseAddr: true });

const objects = {
  [`${T.DEVICE}:${DEVICE}`]: { [P.OBJECT_NAME]: [{ type: A.CHARACTER_STRING, value: 'test-device' }] },
  [`${T.ANALOG_INPUT}:1`]: { [P.PRESENT_VALUE]: [{ type: A.REAL, value: 12.5 }], [P.OBJECT_NAME]: [{ type: A.CHARACTER_STRING, value: 'ai-1' }] },
  [`${T.ANALOG_VALUE}:1`]: { [P.PRESENT_VALUE]: [{ type: A.REAL, value: 21.5 }], [P.OBJECT_NAME]: [{ type: A.CHARACTER_STRING, value: 'room-temp' }] },
  [`${T.BINARY_INPUT}:1`]: { [P.PRESENT_VALUE]: [{ type: A.ENUMERATED, value: 1 }], [P.OBJECT_NAME]: [{ type: A.CHARACTER_STRING, value: 'bi-1' }] },
  [`${T.BINARY_OUTPUT}:1`]: { [P.PRESENT_VALUE]: [{ type: A.ENUMERATED, value: 0 }], [P.OBJECT_NAME]: [{ type: A.CHARACTER_STRING, value: 'bo-1' }] },
  [`${T.MULTI_STATE_VALUE}:1`]: { [P.PRESENT_VALUE]: [{ type: A.UNSIGNED_INTEGER, value: 3 }], [P.OBJECT_NAME]: [{ type: A.CHARACTER_STRING, value: 'mv-1' }] },
};

// BACNET_DEVICE_MODE=demo (the demo of scripts/run): the values move. AI 1 drifts around 21.5,
// BI 1 turns every 10 s, MV 1 steps through 1, 2, 3 every 5 s.
if (process.env.BACNET_DEVICE_MODE === 'demo') {
  let tick = 0;
  setInterval(() => {
    tick += 1;
    const drift = Math.round((21.5 + 1.5 * Math.sin(tick / 60)) * 100) / 100;
    objects[`${T.ANALOG_INPUT}:1`][P.PRESENT_VALUE] = [{ type: A.REAL, value: drift }];
    if (tick % 10 === 0) {
      const on = objects[`${T.BINARY_INPUT}:1`][P.PRESENT_VALUE][0].value;
      objects[`${T.BINARY_INPUT}:1`][P.PRESENT_VALUE] = [{ type: A.ENUMERATED, value: on ? 0 : 1 }];
    }
    if (tick % 5 === 0) {
      objects[`${T.MULTI_STATE_VALUE}:1`][P.PRESENT_VALUE] = [{ type: A.UNSIGNED_INTEGER, value: (tick / 5) % 3 + 1 }];
    }
  }, 1000);
}

let mode = 'normal';
let abortReason = 0;
let lastRaw = Buffer.alloc(0);
// The client decodes before our handlers run; keep the raw datagram for the priority and PDU checks.
dev._transport.prependListener('message', (msg) => { lastRaw = Buffer.from(msg); });

function sendIAm(receiver) {
  const buffer = dev._getBuffer();
  baNpdu.encode(buffer, E.NpduControlPriority.NORMAL_MESSAGE, receiver);
  baApdu.encodeUnconfirmedServiceRequest(buffer, E.PduType.UNCONFIRMED_REQUEST, E.UnconfirmedServiceChoice.I_AM);
  baIAm.encode(buffer, DEVICE, MAX_APDU, E.Segmentation.NO_SEGMENTATION, 999);
  dev.sendBvlc(receiver, buffer);
  console.log('i-am-sent', receiver ? receiver.address : 'broadcast');
}

function sendAbort(receiver, invokeId) {
  const buffer = dev._getBuffer();
  baNpdu.encode(buffer, E.NpduControlPriority.NORMAL_MESSAGE, receiver);
  baApdu.encodeAbort(buffer, E.PduType.ABORT | 1, invokeId, abortReason);  // from the server
  dev.sendBvlc(receiver, buffer);
}

// True when the request was answered here (abort or silence).
function intercepted(m) {
  if (mode === 'silence') return true;
  if (mode === 'abort') {
    mode = 'normal';
    sendAbort(m.header.sender, m.invokeId);
    return true;
  }
  return false;
}

dev.on('listening', () => console.log('listening'));
dev.on('error', (e) => console.log('error', e.message));

dev.on('whoIs', (m) => {
  const { lowLimit, highLimit } = m.payload || {};
  console.log('who-is', lowLimit === undefined ? '-' : lowLimit, highLimit === undefined ? '-' : highLimit);
  if (lowLimit !== undefined && (DEVICE < lowLimit || DEVICE > highLimit)) return;
  sendIAm(m.header.sender);
});

dev.on('readProperty', (m) => {
  if (intercepted(m)) return;
  const { objectId, property } = m.payload;
  console.log('read', `${objectId.type}:${objectId.instance}`, property.id);
  const obj = objects[`${objectId.type}:${objectId.instance}`];
  if (!obj) return dev.errorResponse(m.header.sender, E.ConfirmedServiceChoice.READ_PROPERTY, m.invokeId, E.ErrorClass.OBJECT, E.ErrorCode.UNKNOWN_OBJECT);
  const v = obj[property.id];
  if (!v) return dev.errorResponse(m.header.sender, E.ConfirmedServiceChoice.READ_PROPERTY, m.invokeId, E.ErrorClass.PROPERTY, E.ErrorCode.UNKNOWN_PROPERTY);
  dev.readPropertyResponse(m.header.sender, m.invokeId, objectId, property, v);
});

dev.on('readPropertyMultiple', (m) => {
  if (intercepted(m)) return;
  const specs = m.payload.properties;
  console.log('rpm', specs.length);
  const results = specs.map((request) => {
    const obj = objects[`${request.objectId.type}:${request.objectId.instance}`];
    return {
      objectId: request.objectId,
      values: request.properties.map((ref) => {
        const value = obj && obj[ref.id];
        if (value) return { property: { id: ref.id, index: ref.index }, value };
        const code = obj ? E.ErrorCode.UNKNOWN_PROPERTY : E.ErrorCode.UNKNOWN_OBJECT;
        const cls = obj ? E.ErrorClass.PROPERTY : E.ErrorClass.OBJECT;
        return { property: { id: ref.id, index: ref.index },
                 value: [{ type: 0, value: { type: 'BacnetError', errorClass: cls, errorCode: code } }] };
      }),
    };
  });
  dev.readPropertyMultipleResponse(m.header.sender, m.invokeId, results);
});

dev.on('writeProperty', (m) => {
  if (intercepted(m)) return;
  const { objectId, value } = m.payload;
  // node-bacnet reports 16 when the request has no priority; the raw request tells.
  const hasPriority = lastRaw.length >= 2 && lastRaw[lastRaw.length - 2] === 0x49;
  const first = value.value[0] || {};
  console.log('write', `${objectId.type}:${objectId.instance}`, 'value', first.value, 'tag', first.type,
              'priority', hasPriority ? lastRaw[lastRaw.length - 1] : 'none');
  const obj = objects[`${objectId.type}:${objectId.instance}`];
  if (obj && value.value.length) obj[value.property.id] = value.value;
  dev.simpleAckResponse(m.header.sender, E.ConfirmedServiceChoice.WRITE_PROPERTY, m.invokeId);
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, arg] = line.trim().split(/\s+/);
  if (command === 'abort') {
    mode = 'abort';
    abortReason = Number(arg || 0);
    console.log('ok', command);
  } else if (command === 'silence' || command === 'normal') {
    mode = command;
    console.log('ok', command);
  } else if (command === 'iam-broadcast') {
    sendIAm(null);
  } else if (command === 'read-our-name') {
    dev.readProperty(arg, { type: T.DEVICE, instance: 4194303 }, P.OBJECT_NAME, (err, value) => {
      if (err) return console.log('our-name-error', err.message);
      console.log('our-name', value.values[0].value);
    });
  } else if (command === 'write-our-device') {
    dev.writeProperty(arg, { type: T.DEVICE, instance: 4194303 }, P.OBJECT_NAME,
                      [{ type: A.CHARACTER_STRING, value: 'renamed' }], {}, (err) => {
      if (err) return console.log('our-write-error', err.message, 'pdu', lastRaw.length > 6 ? lastRaw[6].toString(16) : '-');
      console.log('our-write-ok');
    });
  }
});
// The test closes standard input or sends SIGTERM to stop the device.
// The demo device has no commands and runs until SIGTERM.
if (process.env.BACNET_DEVICE_MODE !== 'demo') process.stdin.on('end', () => { dev.close(); process.exit(0); });
process.on('SIGTERM', () => { dev.close(); process.exit(0); });

// Independent reference for the plugin's payload transform: Node's AES-128-GCM
// with no additional data, tag dropped. For each length, encrypts that many
// leading bytes of the payload file and appends the ciphertext to the output.
//
//   node gcm_reference.js KEY_HEX IV_HEX PAYLOAD_FILE LENGTHS_CSV OUT_FILE
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');

const [keyHex, ivHex, payloadFile, lengthsCsv, outFile] = process.argv.slice(2);
const key = Buffer.from(keyHex, 'hex');
const iv = Buffer.from(ivHex, 'hex');
const payload = fs.readFileSync(payloadFile);
const lengths = lengthsCsv.split(',').map(Number);

const parts = lengths.map((n) => {
  const cipher = crypto.createCipheriv('aes-128-gcm', key, iv);
  return Buffer.concat([cipher.update(payload.subarray(0, n)), cipher.final()]);
});
fs.writeFileSync(outFile, Buffer.concat(parts));

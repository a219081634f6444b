// busboy on a body stored in a file, for bench/multipart_peers.sh.
//
//   node busboy_peer.js BODY BOUNDARY SPOOL|-
//
// File parts are written to SPOOL (one file each), or read and dropped with
// "-". The body is read in 1 MiB chunks.
'use strict';
const fs = require('fs');
const path = require('path');
const busboy = require('busboy');

function rss() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const get = (key) => Number(status.match(new RegExp(key + ':\\s+(\\d+)'))[1]);
  return { now: get('VmRSS'), peak: get('VmHWM') };
}

const [body, boundary, spool] = process.argv.slice(2);
const size = fs.statSync(body).size;
if (spool !== '-') fs.mkdirSync(spool, { recursive: true, mode: 0o700 });
const idle = rss().now;
const start = process.hrtime.bigint();
const bb = busboy({
  headers: { 'content-type': `multipart/form-data; boundary=${boundary}` },
  highWaterMark: 1 << 20,
  fileHwm: 1 << 20,
  limits: { fileSize: Infinity },
});
const fields = {};
let fileBytes = 0;
let count = 0;
const writes = [];
bb.on('field', (name, value) => { fields[name] = value; });
bb.on('file', (name, stream) => {
  stream.on('data', (chunk) => { fileBytes += chunk.length; });
  if (spool === '-') {
    stream.resume();
    return;
  }
  const out = fs.createWriteStream(path.join(spool, String(count++)));
  writes.push(new Promise((resolve, reject) => out.on('finish', resolve).on('error', reject)));
  stream.pipe(out);
});
bb.on('close', async () => {
  await Promise.all(writes);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const mode = spool === '-' ? 'files dropped' : 'files to disk';
  console.log(JSON.stringify({
    parser: `node busboy, ${mode}`, body_bytes: size, file_bytes: fileBytes,
    fields: Object.keys(fields).length, seconds: Number(seconds.toFixed(4)),
    mib_per_s: Math.round(size / 1048576 / seconds), idle_rss_kib: idle, peak_rss_kib: rss().peak,
  }).replace(/,"/g, ', "').replace(/":/g, '": '));
});
fs.createReadStream(body, { highWaterMark: 1 << 20 }).pipe(bb);

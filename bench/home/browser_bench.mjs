// Worker Home in Chromium, one run, two comparisons against independent peers:
//
//  1. The page's SHA-256 (home/hash.js) over 256 MiB read from a Blob in
//     4 MiB slices, as uploads read files, against crypto.subtle.digest on
//     the same bytes; the JS heap sampled after every slice.
//  2. A 1 GiB upload through the page (checksum, 4 MiB chunks, commit)
//     against the same bytes sent by a curl loop of 4 MiB PATCHes after
//     sha256sum, both to the same `za home serve` on loopback.
//
//   cmake --build build/dev --target zanthera
//   ZANTHERA_BINARY=build/dev/cmd/zanthera/zanthera node bench/home/browser_bench.mjs [--hash-only]
//
// Needs chromium and testing/web's playwright-core (scripts/bootstrap), and
// about 4 GiB free in the temporary directory.

import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Home, launch, sha256sum, tempDir } from '../../worker/files/home_tests/harness.mjs';

const MiB = 1024 * 1024;
const fmt = (bytes, ms) => `${((bytes / MiB) / (ms / 1000)).toFixed(0)} MiB/s`;

const home = await Home.start();
const browser = await launch();
const scratch = tempDir('zahome-bench-');
try {
  const { context, page } = await home.signIn(browser);
  const cdp = await context.newCDPSession(page);

  // ---- 1: the checksum ----
  await page.evaluate(async (size) => {
    // 256 MiB of varied bytes as 64 Blob parts of 4 MiB.
    const parts = [];
    let x = 0x9e3779b9;
    for (let p = 0; p < size / (4 << 20); p++) {
      const words = new Uint32Array((4 << 20) / 4);
      for (let i = 0; i < words.length; i++) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        words[i] = x;
      }
      parts.push(words);
    }
    window.benchBlob = new Blob(parts);
  }, 256 * MiB);
  await cdp.send('HeapProfiler.collectGarbage');
  const heapBefore = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  const hashed = await page.evaluate(async () => {
    const { SHA256 } = await import('/home/hash.js');
    const blob = window.benchBlob;
    const samples = [];
    const h = new SHA256();
    const t0 = performance.now();
    for (let at = 0; at < blob.size; at += 4 << 20) {
      h.update(new Uint8Array(await blob.slice(at, at + (4 << 20)).arrayBuffer()));
      samples.push(performance.memory ? performance.memory.usedJSHeapSize : 0);
    }
    const digest = h.hex();
    const ms = performance.now() - t0;
    // The same slices read alone, and hash.js over bytes already in memory.
    const tr = performance.now();
    for (let at = 0; at < blob.size; at += 4 << 20) await blob.slice(at, at + (4 << 20)).arrayBuffer();
    const slices = performance.now() - tr;
    const mem = new Uint8Array(await blob.slice(0, 64 << 20).arrayBuffer());
    const tm = performance.now();
    const hm = new SHA256();
    for (let at = 0; at < mem.length; at += 4 << 20) hm.update(mem.subarray(at, at + (4 << 20)));
    hm.hex();
    const memory = performance.now() - tm;
    const t1 = performance.now();
    const whole = await blob.arrayBuffer();
    const read = performance.now() - t1;
    const t2 = performance.now();
    const sub = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
    const subtle = performance.now() - t2;
    const hex = [...sub].map((b) => b.toString(16).padStart(2, '0')).join('');
    return { digest, ms, subtle, read, hex, samples, slices, memory, secure: window.isSecureContext };
  });
  await cdp.send('HeapProfiler.collectGarbage');
  const heapAfter = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  const heapMin = Math.min(...hashed.samples);
  const heapMax = Math.max(...hashed.samples);
  console.log('checksum, 256 MiB in 4 MiB slices of a Blob (Chromium, secure context: %s)', hashed.secure);
  console.log('  hash.js             %s ms  %s (digests %s)', hashed.ms.toFixed(0), fmt(256 * MiB, hashed.ms), hashed.digest === hashed.hex ? 'equal' : 'DIFFER');
  console.log('                      of which reading the slices alone takes %s ms; over 64 MiB in memory hash.js runs at %s', hashed.slices.toFixed(0), fmt(64 * MiB, hashed.memory));
  console.log('  crypto.subtle       %s ms  %s (whole buffer; reading it took %s ms more)', hashed.subtle.toFixed(0), fmt(256 * MiB, hashed.subtle), hashed.read.toFixed(0));
  console.log('  ratio               %s× the time of crypto.subtle', (hashed.ms / hashed.subtle).toFixed(2));
  console.log(
    '  JS heap             %s MiB before, %s–%s MiB while hashing (%d samples), %s MiB after',
    (heapBefore / MiB).toFixed(1), (heapMin / MiB).toFixed(1), (heapMax / MiB).toFixed(1), hashed.samples.length, (heapAfter / MiB).toFixed(1),
  );
  await page.evaluate(() => delete window.benchBlob);

  // ---- 2: a 1 GiB upload ----
  if (!process.argv.includes('--hash-only')) await upload(page);
  await context.close();
} finally {
  await browser.close();
  await home.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}

async function upload(page) {
  const size = 1024 * MiB;
  const file = path.join(scratch, 'gig.bin');
  {
    const fd = fs.openSync(file, 'w');
    const block = crypto.randomBytes(16 * MiB);
    for (let i = 0; i < size / block.length; i++) {
      block.writeUInt32LE(i, 0);
      fs.writeSync(fd, block);
    }
    fs.closeSync(fd);
  }
  const want = sha256sum(file);
  await page.evaluate(() => {
    window.phases = {};
    new MutationObserver(() => {
      for (const row of document.querySelectorAll('.upload-row')) {
        const s = row.className.replace('upload-row status-', '');
        if (!(s in window.phases)) window.phases[s] = performance.now();
      }
    }).observe(document.getElementById('upload-rows'), { childList: true, subtree: true, attributes: true });
  });
  const start = await page.evaluate(() => performance.now());
  await page.locator('#file-input').setInputFiles([file]);
  await page.locator('.upload-row.status-done').waitFor({ timeout: 600000 });
  const phases = await page.evaluate(() => window.phases);
  const total = phases.done - start;
  const hashing = phases.uploading - (phases['checking-file'] ?? start);
  const sending = phases.done - phases.uploading;
  if (sha256sum(path.join(home.home, 'gig.bin')) !== want) throw new Error('the browser upload differs from the source');

  // The same bytes by curl: log in with a ticket, then one PATCH per 4 MiB.
  const ticket = home.link().split('#login=')[1];
  const cookies = path.join(scratch, 'cookies');
  const login = JSON.parse(
    execFileSync('curl', ['-sS', '-c', cookies, '-H', `Origin: ${home.origin}`, '--data-binary', JSON.stringify({ ticket }), `${home.origin}/home/api/login`], {
      encoding: 'utf8',
    }),
  );
  const t0 = Date.now();
  const sum = sha256sum(file);
  const tSum = Date.now() - t0;
  const begin = JSON.parse(
    execFileSync(
      'curl',
      ['-sS', '-b', cookies, '-H', `Origin: ${home.origin}`, '-H', `X-Zanthera-CSRF: ${login.csrf}`, '-H', 'Content-Type: application/json',
        '--data-binary', JSON.stringify({ path: 'gig-curl.bin', size, version: '', sha256: sum }), `${home.origin}/home/api/v1/uploads`],
      { encoding: 'utf8' },
    ),
  );
  const loop = `
set -e
for ((i = 0; i < ${size / (4 * MiB)}; i++)); do
  dd if="$1" bs=4M skip=$i count=1 status=none |
    curl -sS -f -o /dev/null -X PATCH -b "$2" -H "Origin: $3" -H "X-Zanthera-CSRF: $4" \\
      -H "Upload-Offset: $((i * 4194304))" -H 'Content-Type: application/octet-stream' --data-binary @- "$5"
done
curl -sS -f -o /dev/null -b "$2" -H "Origin: $3" -H "X-Zanthera-CSRF: $4" -H 'Content-Type: application/json' --data-binary '{}' "$5/commit"
`;
  const t1 = Date.now();
  const r = spawnSync('bash', ['-c', loop, 'loop', file, cookies, home.origin, login.csrf, `${home.origin}/home/api/v1/uploads/${begin.id}`], { encoding: 'utf8' });
  const tLoop = Date.now() - t1;
  if (r.status !== 0) throw new Error(`curl loop: ${r.stderr}`);
  if (sha256sum(path.join(home.home, 'gig-curl.bin')) !== want) throw new Error('the curl upload differs from the source');

  console.log('1 GiB upload to za home serve on loopback, 4 MiB chunks (both stored files equal sha256sum of the source)');
  console.log('  browser             %s ms in all: checksum %s ms (%s), chunks and commit %s ms (%s)', total.toFixed(0), hashing.toFixed(0), fmt(size, hashing), sending.toFixed(0), fmt(size, sending));
  console.log('  sha256sum + curl    %s ms in all: sha256sum %s ms (%s), PATCH loop and commit %s ms (%s)', tSum + tLoop, tSum, fmt(size, tSum), tLoop, fmt(size, tLoop));
  console.log('  ratio               browser %s× the time of the curl loop (sending only: %s×)', (total / (tSum + tLoop)).toFixed(2), (sending / tLoop).toFixed(2));
}

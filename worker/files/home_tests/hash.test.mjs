// The page's SHA-256 under node: the standard's own examples, a million "a"
// fed in pieces that straddle the 64-byte block in every way, and random
// data against node's own digest.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';

import { SHA256 } from '../home/hash.js';

const hex = (...pieces) => {
  const h = new SHA256();
  for (const p of pieces) h.update(p);
  return h.hex();
};
const text = (s) => new TextEncoder().encode(s);

test('the examples of the standard', () => {
  const cases = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    [
      'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1',
    ],
  ];
  for (const [message, want] of cases) assert.equal(hex(text(message)), want, JSON.stringify(message));
});

test('a million "a" in 63-, 64- and 65-byte pieces', () => {
  const want = 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0';
  for (const piece of [63, 64, 65]) {
    const h = new SHA256();
    const chunk = new Uint8Array(piece).fill(0x61);
    let left = 1000000;
    while (left > 0) {
      const n = Math.min(piece, left);
      h.update(n === piece ? chunk : chunk.subarray(0, n));
      left -= n;
    }
    assert.equal(h.hex(), want, `pieces of ${piece}`);
  }
});

test('every padding length and split agrees with node', () => {
  const data = randomBytes(300);
  for (let n = 0; n <= 130; n++) {
    const bytes = new Uint8Array(data.subarray(0, n));
    const want = createHash('sha256').update(bytes).digest('hex');
    assert.equal(hex(bytes), want, `length ${n}`);
    const cut = n >> 1;
    assert.equal(hex(bytes.subarray(0, cut), bytes.subarray(cut)), want, `length ${n} split at ${cut}`);
  }
  // An ArrayBuffer, as a file slice gives it.
  assert.equal(hex(data.buffer.slice(data.byteOffset, data.byteOffset + 300)), createHash('sha256').update(data).digest('hex'));
});

test('one object makes one digest', () => {
  const h = new SHA256();
  h.update(text('x'));
  h.hex();
  assert.throws(() => h.hex());
  assert.throws(() => h.update(text('y')));
});

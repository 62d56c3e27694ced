// Incremental SHA-256 for upload checksums. One object makes one digest:
//
//   const h = new SHA256();
//   h.update(bytes);            // a Uint8Array (or ArrayBuffer), any number of calls
//   const hex = h.hex();        // 64 lower-case hexadecimal digits; the object is spent
//
// Only one 64-byte block is buffered between calls, so memory stays flat
// whatever the amount of data.

// Int32Array throughout: every word stays a small integer for the engine
// (a Uint32Array hands out doubles for words of 2^31 and above).
const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export class SHA256 {
  constructor() {
    this.h = new Int32Array([
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    ]);
    this.w = new Int32Array(64);
    this.block = new Uint8Array(64);
    this.fill = 0; // bytes waiting in block
    this.length = 0; // bytes hashed in all, below 2^53
    this.done = false;
  }

  update(data) {
    if (this.done) throw new Error('SHA256: digest already taken');
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    this.length += bytes.length;
    let i = 0;
    if (this.fill > 0) {
      const take = Math.min(64 - this.fill, bytes.length);
      this.block.set(bytes.subarray(0, take), this.fill);
      this.fill += take;
      i = take;
      if (this.fill < 64) return this;
      this.compress(this.block, 0);
      this.fill = 0;
    }
    const whole = i + ((bytes.length - i) & ~63);
    if (whole > i) this.compress(bytes, i, whole);
    i = whole;
    if (i < bytes.length) {
      this.block.set(bytes.subarray(i), 0);
      this.fill = bytes.length - i;
    }
    return this;
  }

  hex() {
    if (this.done) throw new Error('SHA256: digest already taken');
    // Padding: a 1 bit, zeros up to 56 bytes of the last block, and the
    // message length in bits as a 64-bit big-endian number.
    const bits = this.length * 8;
    const b = this.block;
    b[this.fill++] = 0x80;
    if (this.fill > 56) {
      b.fill(0, this.fill);
      this.compress(b, 0);
      this.fill = 0;
    }
    b.fill(0, this.fill, 56);
    const high = Math.floor(bits / 0x100000000);
    const low = bits >>> 0;
    b[56] = high >>> 24;
    b[57] = (high >>> 16) & 0xff;
    b[58] = (high >>> 8) & 0xff;
    b[59] = high & 0xff;
    b[60] = low >>> 24;
    b[61] = (low >>> 16) & 0xff;
    b[62] = (low >>> 8) & 0xff;
    b[63] = low & 0xff;
    this.compress(b, 0);
    this.done = true;
    let out = '';
    for (const word of this.h) out += (word >>> 0).toString(16).padStart(8, '0');
    return out;
  }

  // Compresses every whole block of bytes[at, end) into the state; the
  // state lives in locals for the whole run, and the rounds go eight at a
  // time with the working variables renamed instead of moved.
  compress(bytes, at, end = at + 64) {
    const w = this.w;
    const h = this.h;
    let a;
    let b;
    let c;
    let d;
    let e;
    let f;
    let g;
    let k;
    let t1;
    let t2;
    for (; at + 64 <= end; at += 64) {
      for (let t = 0, j = at; t < 16; t++, j += 4) {
        w[t] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (let t = 16; t < 64; t++) {
        const x = w[t - 15];
        const y = w[t - 2];
        const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[t] = (((w[t - 16] + s0) | 0) + ((w[t - 7] + s1) | 0)) | 0;
      }
      a = h[0];
      b = h[1];
      c = h[2];
      d = h[3];
      e = h[4];
      f = h[5];
      g = h[6];
      k = h[7];
      for (let t = 0; t < 64; t += 8) {
        t1 = ((((((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))) + ((e & f) ^ (~e & g))) | 0) + ((k + ((K[t + 0] + w[t + 0]) | 0)) | 0)) | 0;
        t2 = ((((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        d = (d + t1) | 0;
        k = (t1 + t2) | 0;
        t1 = ((((((d >>> 6) | (d << 26)) ^ ((d >>> 11) | (d << 21)) ^ ((d >>> 25) | (d << 7))) + ((d & e) ^ (~d & f))) | 0) + ((g + ((K[t + 1] + w[t + 1]) | 0)) | 0)) | 0;
        t2 = ((((k >>> 2) | (k << 30)) ^ ((k >>> 13) | (k << 19)) ^ ((k >>> 22) | (k << 10))) + ((k & a) ^ (k & b) ^ (a & b))) | 0;
        c = (c + t1) | 0;
        g = (t1 + t2) | 0;
        t1 = ((((((c >>> 6) | (c << 26)) ^ ((c >>> 11) | (c << 21)) ^ ((c >>> 25) | (c << 7))) + ((c & d) ^ (~c & e))) | 0) + ((f + ((K[t + 2] + w[t + 2]) | 0)) | 0)) | 0;
        t2 = ((((g >>> 2) | (g << 30)) ^ ((g >>> 13) | (g << 19)) ^ ((g >>> 22) | (g << 10))) + ((g & k) ^ (g & a) ^ (k & a))) | 0;
        b = (b + t1) | 0;
        f = (t1 + t2) | 0;
        t1 = ((((((b >>> 6) | (b << 26)) ^ ((b >>> 11) | (b << 21)) ^ ((b >>> 25) | (b << 7))) + ((b & c) ^ (~b & d))) | 0) + ((e + ((K[t + 3] + w[t + 3]) | 0)) | 0)) | 0;
        t2 = ((((f >>> 2) | (f << 30)) ^ ((f >>> 13) | (f << 19)) ^ ((f >>> 22) | (f << 10))) + ((f & g) ^ (f & k) ^ (g & k))) | 0;
        a = (a + t1) | 0;
        e = (t1 + t2) | 0;
        t1 = ((((((a >>> 6) | (a << 26)) ^ ((a >>> 11) | (a << 21)) ^ ((a >>> 25) | (a << 7))) + ((a & b) ^ (~a & c))) | 0) + ((d + ((K[t + 4] + w[t + 4]) | 0)) | 0)) | 0;
        t2 = ((((e >>> 2) | (e << 30)) ^ ((e >>> 13) | (e << 19)) ^ ((e >>> 22) | (e << 10))) + ((e & f) ^ (e & g) ^ (f & g))) | 0;
        k = (k + t1) | 0;
        d = (t1 + t2) | 0;
        t1 = ((((((k >>> 6) | (k << 26)) ^ ((k >>> 11) | (k << 21)) ^ ((k >>> 25) | (k << 7))) + ((k & a) ^ (~k & b))) | 0) + ((c + ((K[t + 5] + w[t + 5]) | 0)) | 0)) | 0;
        t2 = ((((d >>> 2) | (d << 30)) ^ ((d >>> 13) | (d << 19)) ^ ((d >>> 22) | (d << 10))) + ((d & e) ^ (d & f) ^ (e & f))) | 0;
        g = (g + t1) | 0;
        c = (t1 + t2) | 0;
        t1 = ((((((g >>> 6) | (g << 26)) ^ ((g >>> 11) | (g << 21)) ^ ((g >>> 25) | (g << 7))) + ((g & k) ^ (~g & a))) | 0) + ((b + ((K[t + 6] + w[t + 6]) | 0)) | 0)) | 0;
        t2 = ((((c >>> 2) | (c << 30)) ^ ((c >>> 13) | (c << 19)) ^ ((c >>> 22) | (c << 10))) + ((c & d) ^ (c & e) ^ (d & e))) | 0;
        f = (f + t1) | 0;
        b = (t1 + t2) | 0;
        t1 = ((((((f >>> 6) | (f << 26)) ^ ((f >>> 11) | (f << 21)) ^ ((f >>> 25) | (f << 7))) + ((f & g) ^ (~f & k))) | 0) + ((a + ((K[t + 7] + w[t + 7]) | 0)) | 0)) | 0;
        t2 = ((((b >>> 2) | (b << 30)) ^ ((b >>> 13) | (b << 19)) ^ ((b >>> 22) | (b << 10))) + ((b & c) ^ (b & d) ^ (c & d))) | 0;
        e = (e + t1) | 0;
        a = (t1 + t2) | 0;
      }
      h[0] = (h[0] + a) | 0;
      h[1] = (h[1] + b) | 0;
      h[2] = (h[2] + c) | 0;
      h[3] = (h[3] + d) | 0;
      h[4] = (h[4] + e) | 0;
      h[5] = (h[5] + f) | 0;
      h[6] = (h[6] + g) | 0;
      h[7] = (h[7] + k) | 0;
    }
  }
}

// Regenerates the splat-format fixtures of this folder (see README.md here).
//
//   node make-fixtures.mjs /path/to/node_modules/.bin/splat-transform
//
// Our own small writers make the inputs (a PLY, a .splat, SPZ versions 1 and 2 in gzip and zlib
// wrappers); the outside tool then writes a version-3 SPZ and a compressed PLY, and reads every
// file back into CSV: those CSVs are the expected values the tests compare with.
import fs from 'fs';
import path from 'path';
import zlib from 'zlib';
import { execFileSync } from 'child_process';

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node make-fixtures.mjs SPLAT_TRANSFORM');
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const out = (name) => path.join(here, name);

// Deterministic values: a 32-bit LCG, so the fixtures do not depend on Node's random numbers.
let seed = 12345;
const rand = () => {
  seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
  return seed / 4294967296;
};
const between = (a, b) => a + (b - a) * rand();

function makeSplats(n, shDegree) {
  const k = [0, 3, 8, 15][shDegree];
  const splats = [];
  for (let i = 0; i < n; i++) {
    // Positions on a 1/64 grid within +-8: exact in half precision and in 12-bit fixed point.
    const pos = [0, 1, 2].map(() => Math.round(between(-8, 8) * 64) / 64);
    const q = [between(-1, 1), between(-1, 1), between(-1, 1), between(-1, 1)];  // w, x, y, z
    splats.push({
      pos,
      normal: [0, 0, 0],
      dc: [0, 1, 2].map(() => between(-1.5, 1.5)),
      rest: Array.from({ length: 3 * k }, () => between(-0.9, 0.9)),  // channel-planar
      opacity: between(-4, 4),
      scale: [0, 1, 2].map(() => between(-6, 0)),
      rot: q,
    });
  }
  return { splats, k };
}

function writePly(file, { splats, k }) {
  const props = ['x', 'y', 'z', 'nx', 'ny', 'nz', 'f_dc_0', 'f_dc_1', 'f_dc_2'];
  for (let i = 0; i < 3 * k; i++) props.push('f_rest_' + i);
  props.push('opacity', 'scale_0', 'scale_1', 'scale_2', 'rot_0', 'rot_1', 'rot_2', 'rot_3');
  const header = 'ply\nformat binary_little_endian 1.0\nelement vertex ' + splats.length + '\n' +
    props.map((p) => 'property float ' + p).join('\n') + '\nend_header\n';
  const body = Buffer.alloc(splats.length * props.length * 4);
  let o = 0;
  for (const s of splats) {
    for (const v of [...s.pos, ...s.normal, ...s.dc, ...s.rest, s.opacity, ...s.scale, ...s.rot]) {
      body.writeFloatLE(v, o);
      o += 4;
    }
  }
  fs.writeFileSync(file, Buffer.concat([Buffer.from(header), body]));
}

const sigmoid = (x) => 1 / (1 + Math.exp(-x));
const clampByte = (v) => Math.max(0, Math.min(255, Math.round(v)));
const normalised = (q) => {
  const n = Math.hypot(...q);
  return q.map((c) => c / n);
};

function writeDotSplat(file, { splats }) {
  const body = Buffer.alloc(splats.length * 32);
  splats.forEach((s, i) => {
    const o = i * 32;
    s.pos.forEach((v, a) => body.writeFloatLE(v, o + 4 * a));
    s.scale.forEach((v, a) => body.writeFloatLE(Math.exp(v), o + 12 + 4 * a));
    s.dc.forEach((v, a) => body.writeUInt8(clampByte((0.5 + 0.2820948 * v) * 255), o + 24 + a));
    body.writeUInt8(clampByte(sigmoid(s.opacity) * 255), o + 27);
    normalised(s.rot).forEach((v, a) => body.writeUInt8(clampByte(v * 128 + 128), o + 28 + a));
  });
  fs.writeFileSync(file, body);
}

// Exact for the 1/64-grid positions used here.
function halfBits(v) {
  if (v === 0) return 0;
  const sign = v < 0 ? 0x8000 : 0;
  const a = Math.abs(v);
  const e = Math.floor(Math.log2(a));
  const mantissa = Math.round((a / 2 ** e - 1) * 1024);
  return sign | ((e + 15) << 10) | mantissa;
}

// SPZ stores the scene half a turn about X from the PLY frame: y and z negate, and so do the SH
// coefficients at these indices.
const NEGATED = [0, 1, 3, 6, 8, 10, 11, 13];

function spzBytes(version, { splats, k }) {
  const n = splats.length;
  const degree = version === 1 ? 0 : [0, 3, 8, 15].indexOf(k);
  const kk = version === 1 ? 0 : k;
  const header = Buffer.alloc(version === 1 ? 12 : 16);
  header.writeUInt32LE(0x5053474e, 0);
  header.writeUInt32LE(version, 4);
  header.writeUInt32LE(n, 8);
  if (version !== 1) {
    header.writeUInt8(degree, 12);
    header.writeUInt8(12, 13);  // fraction bits
    header.writeUInt8(0, 14);
  }
  const positions = Buffer.alloc(n * (version === 1 ? 6 : 9));
  const alphas = Buffer.alloc(n);
  const colors = Buffer.alloc(3 * n);
  const scales = Buffer.alloc(3 * n);
  const rotations = Buffer.alloc(3 * n);
  const sh = Buffer.alloc(3 * kk * n);
  splats.forEach((s, i) => {
    const p = [s.pos[0], -s.pos[1], -s.pos[2]];
    p.forEach((v, a) => {
      if (version === 1) {
        positions.writeUInt16LE(halfBits(v), (i * 3 + a) * 2);
      } else {
        const fixed = Math.round(v * 4096) & 0xffffff;
        positions.writeUIntLE(fixed, (i * 3 + a) * 3, 3);
      }
    });
    alphas.writeUInt8(clampByte(sigmoid(s.opacity) * 255), i);
    s.dc.forEach((v, a) => colors.writeUInt8(clampByte((v * 0.15 + 0.5) * 255), i * 3 + a));
    s.scale.forEach((v, a) => scales.writeUInt8(clampByte((v + 10) * 16), i * 3 + a));
    let [w, x, y, z] = normalised(s.rot);
    [x, y, z] = [x, -y, -z];  // conjugated by the half turn
    if (w < 0) [w, x, y, z] = [-w, -x, -y, -z];
    [x, y, z].forEach((v, a) => rotations.writeUInt8(clampByte((v + 1) * 127.5), i * 3 + a));
    for (let j = 0; j < kk; j++) {
      for (let c = 0; c < 3; c++) {
        let v = s.rest[c * k + j];
        if (NEGATED.includes(j)) v = -v;
        sh.writeUInt8(clampByte(v * 128 + 128), (i * kk + j) * 3 + c);
      }
    }
  });
  return Buffer.concat([header, positions, alphas, colors, scales, rotations, sh]);
}

const run = (...args) => execFileSync(tool, ['-q', '-w', ...args], { stdio: 'inherit' });
const scratch = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'splat-fixtures-'));

const scene = makeSplats(32, 3);
writePly(out('scene.ply'), scene);
writeDotSplat(out('scene.splat'), scene);
// gzip header time stamps are zero in Node's zlib, so the bytes are reproducible.
fs.writeFileSync(out('scene-v1.spz'), zlib.gzipSync(spzBytes(1, scene), { level: 9 }));
fs.writeFileSync(out('scene-v2.spz'), zlib.gzipSync(spzBytes(2, scene), { level: 9 }));
fs.writeFileSync(out('scene-v2-zlib.spz'), zlib.deflateSync(spzBytes(2, scene), { level: 9 }));
run(out('scene.ply'), '--spz-version', '3', out('scene-v3.spz'));

// 300 splats: two compressed chunks, the second partial.
writePly(path.join(scratch, 'big.ply'), makeSplats(300, 1));
run(path.join(scratch, 'big.ply'), out('big.compressed.ply'));

// The outside tool reads SPZ versions 2 and 3 only: version 1 is checked against version 2.
for (const name of ['scene-v2.spz', 'scene-v3.spz', 'scene.splat']) {
  run(out(name), out(name + '.csv'));
}
fs.rmSync(scratch, { recursive: true });

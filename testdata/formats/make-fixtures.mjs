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

// KSplat, written by us (the outside tool reads KSplat but does not write it). Sections are
// { degree, splats, bucketSize }; at levels 1 and 2 positions are quantised around the centre of
// their bucket (full buckets of bucketSize splats, then one partial bucket for the rest).
const KSPLAT_RECORD = [
  (n) => 44 + 4 * n,
  (n) => 24 + 2 * n,
  (n) => 24 + n,
];
const SH_COMPONENTS = [0, 9, 24, 45];
const BANDS = [{ base: 0, m: 3, first: 0 }, { base: 9, m: 5, first: 3 }, { base: 24, m: 7, first: 8 }];

function writeKSplat(file, level, sections, k) {
  const total = sections.reduce((a, s) => a + s.splats.length, 0);
  const header = Buffer.alloc(4096 + 1024 * sections.length);
  header.writeUInt8(0, 0);
  header.writeUInt8(1, 1);
  header.writeUInt32LE(sections.length, 4);
  header.writeUInt32LE(total, 16);
  header.writeUInt16LE(level, 20);
  header.writeFloatLE(-1.5, 36);
  header.writeFloatLE(1.5, 40);
  const blockSize = 20;
  const range = 32767;
  const step = (blockSize * 0.5) / range;
  const datas = [];
  sections.forEach((sec, si) => {
    const h = 4096 + 1024 * si;
    const count = sec.splats.length;
    const full = Math.floor(count / sec.bucketSize);
    const partial = count > full * sec.bucketSize ? [count - full * sec.bucketSize] : [];
    const buckets = full + partial.length;
    header.writeUInt32LE(count, h);
    header.writeUInt32LE(count, h + 4);
    header.writeUInt32LE(sec.bucketSize, h + 8);
    header.writeUInt32LE(buckets, h + 12);
    header.writeFloatLE(blockSize, h + 16);
    header.writeUInt16LE(12, h + 20);
    header.writeUInt32LE(range, h + 24);
    header.writeUInt32LE(full, h + 32);
    header.writeUInt32LE(partial.length, h + 36);
    header.writeUInt16LE(sec.degree, h + 40);
    const n = SH_COMPONENTS[sec.degree];
    const size = KSPLAT_RECORD[level](n);
    const bucketOf = (j) => Math.min(Math.floor(j / sec.bucketSize), buckets - 1);
    const centres = [];
    for (let b = 0; b < buckets; b++) {
      const members = sec.splats.filter((_, j) => bucketOf(j) === b);
      centres.push([0, 1, 2].map((a) => {
        const vs = members.map((m) => m.pos[a]);
        return Math.fround((Math.min(...vs) + Math.max(...vs)) / 2);
      }));
    }
    const data = Buffer.alloc(4 * partial.length + 12 * buckets + count * size);
    partial.forEach((len, p) => data.writeUInt32LE(len, 4 * p));
    centres.forEach((c, b) => c.forEach((v, a) => data.writeFloatLE(v, 4 * partial.length + 12 * b + 4 * a)));
    const recordsAt = 4 * partial.length + 12 * buckets;
    sec.splats.forEach((s, j) => {
      const r = recordsAt + j * size;
      const [w, x, y, z] = normalised(s.rot);
      const colour = [...s.dc.map((v) => clampByte((0.5 + 0.2820948 * v) * 255)), clampByte(sigmoid(s.opacity) * 255)];
      if (level === 0) {
        s.pos.forEach((v, a) => data.writeFloatLE(v, r + 4 * a));
        s.scale.forEach((v, a) => data.writeFloatLE(Math.exp(v), r + 12 + 4 * a));
        [w, x, y, z].forEach((v, a) => data.writeFloatLE(v, r + 24 + 4 * a));
        colour.forEach((v, a) => data.writeUInt8(v, r + 40 + a));
      } else {
        const c = centres[bucketOf(j)];
        s.pos.forEach((v, a) => {
          const q = Math.round((v - c[a]) / step + range);
          data.writeUInt16LE(Math.max(0, Math.min(2 * range, q)), r + 2 * a);
        });
        s.scale.forEach((v, a) => data.writeUInt16LE(halfOf(Math.exp(v)), r + 6 + 2 * a));
        [w, x, y, z].forEach((v, a) => data.writeUInt16LE(halfOf(v), r + 12 + 2 * a));
        colour.forEach((v, a) => data.writeUInt8(v, r + 20 + a));
      }
      const shAt = r + (level === 0 ? 44 : 24);
      for (let b = 0; b < sec.degree; b++) {
        const band = BANDS[b];
        for (let ch = 0; ch < 3; ch++) {
          for (let m = 0; m < band.m; m++) {
            const v = s.rest[ch * k + band.first + m];
            const component = band.base + ch * band.m + m;
            if (level === 0) data.writeFloatLE(v, shAt + 4 * component);
            else if (level === 1) data.writeUInt16LE(halfOf(v), shAt + 2 * component);
            else data.writeUInt8(clampByte(((v + 1.5) / 3) * 255), shAt + component);
          }
        }
      }
    });
    datas.push(data);
  });
  fs.writeFileSync(file, Buffer.concat([header, ...datas]));
}

// IEEE half bits, rounded to nearest even, for values in the normal half range or zero.
function halfOf(v) {
  const f32 = new Float32Array([v]);
  const bits = new Uint32Array(f32.buffer)[0];
  const sign = (bits >>> 16) & 0x8000;
  const a = Math.abs(v);
  if (a < 6.103515625e-5) return sign | Math.round(a / 5.960464477539063e-8);  // subnormal
  let e = Math.floor(Math.log2(a));
  let mantissa = a / 2 ** e - 1;
  let m = Math.round(mantissa * 1024);
  if (mantissa * 1024 - Math.floor(mantissa * 1024) === 0.5 && m % 2 === 1) m -= 1;
  if (m === 1024) { m = 0; e += 1; }
  return sign | ((e + 15) << 10) | m;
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
// The tool's default SPZ version, which the readers refuse by name.
run(out('scene.ply'), out('scene-v4.spz'));

// 300 splats: two compressed chunks, the second partial.
writePly(path.join(scratch, 'big.ply'), makeSplats(300, 1));
run(path.join(scratch, 'big.ply'), out('big.compressed.ply'));

// SOG: the outside tool writes version 2 (CPU encoder: the same bytes on every machine).
execFileSync(tool, ['-q', '-w', '-g', 'cpu', out('scene.ply'), out('scene.sog')], { stdio: 'inherit' });

// KSplat at every level: one section of degree 3 at level 0; two sections (degrees 3 and 1, the
// second with a partial bucket) at level 1; one section of degree 2 with a partial bucket at
// level 2.
const pick = (from, to) => scene.splats.slice(from, to);
writeKSplat(out('scene-l0.ksplat'), 0, [{ degree: 3, splats: pick(0, 32), bucketSize: 256 }], scene.k);
writeKSplat(out('scene-l1.ksplat'), 1, [
  { degree: 3, splats: pick(0, 16), bucketSize: 8 },
  { degree: 1, splats: pick(16, 32), bucketSize: 6 },
], scene.k);
writeKSplat(out('scene-l2.ksplat'), 2, [{ degree: 2, splats: pick(0, 32), bucketSize: 12 }], scene.k);

// The outside tool reads SPZ versions 2 and 3 only: version 1 is checked against version 2.
for (const name of ['scene-v2.spz', 'scene-v3.spz', 'scene.splat', 'scene.sog', 'scene-l0.ksplat',
                    'scene-l1.ksplat', 'scene-l2.ksplat']) {
  run(out(name), out(name + '.csv'));
}

// One scene in every format, for the pictures the renderer draws of them (tools/splat-shot): a
// ball of 1,000 opaque splats without SH (the .splat records carry none), written as PLY, .splat
// and level-0 KSplat by us, and as compressed PLY, SPZ version 3 and SOG by the outside tool.
function makeViewScene(n) {
  const splats = [];
  for (let i = 0; i < n; i++) {
    let p;
    do {
      p = [0, 1, 2].map(() => between(-2, 2));
    } while (Math.hypot(...p) > 2);
    splats.push({
      pos: p,
      normal: [0, 0, 0],
      dc: [0, 1, 2].map(() => between(-1.5, 1.5)),
      rest: [],
      opacity: between(0, 4),
      scale: [0, 1, 2].map(() => between(-3.2, -2.2)),
      rot: [between(-1, 1), between(-1, 1), between(-1, 1), between(-1, 1)],
    });
  }
  return { splats, k: 0 };
}
const view = makeViewScene(1000);
writePly(out('view.ply'), view);
writeDotSplat(out('view.splat'), view);
writeKSplat(out('view.ksplat'), 0, [{ degree: 0, splats: view.splats, bucketSize: 256 }], view.k);
run(out('view.ply'), out('view.compressed.ply'));
run(out('view.ply'), '--spz-version', '3', out('view.spz'));
execFileSync(tool, ['-q', '-w', '-g', 'cpu', out('view.ply'), out('view.sog')], { stdio: 'inherit' });

fs.rmSync(scratch, { recursive: true });

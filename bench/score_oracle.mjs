// The test oracle for the perceptual score: calc-s2-rust, an independent SSIMULACRA 2 build in
// WebAssembly. Scores raw 8-bit RGB pairs given on the command line as
//   node bench/score_oracle.mjs WIDTH HEIGHT A.rgb B.rgb [WIDTH HEIGHT A.rgb B.rgb ...]
// and prints one line per pair: the score and the milliseconds it took.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
// The package ships an ES module under a .js name without "type": "module"; Node would read it as
// CommonJS, so it is loaded from its text.
const s2 = await import(
  'data:text/javascript;base64,' +
    readFileSync(require.resolve('calc-s2-rust/calc_s2_rust.js')).toString('base64')
);
const wasm = s2.initSync(readFileSync(require.resolve('calc-s2-rust/calc_s2_rust_bg.wasm')));

export function oracleScore(width, height, rgbA, rgbB) {
  const n = width * height;
  // The buffers hold packed 8-bit RGB, 3 bytes a pixel.
  const put = (key, rgb) => {
    const ptr = s2.new_buffer(key, n * 3);
    new Uint8Array(wasm.memory.buffer, ptr, n * 3).set(rgb.subarray(0, n * 3));
  };
  put('a', rgbA);
  put('b', rgbB);
  const score = s2.calc_s2('a', 'b', width, height);
  s2.remove_buffer('a');
  s2.remove_buffer('b');
  return score;
}

const args = process.argv.slice(2);
if (args.length) {
  for (let i = 0; i + 3 < args.length; i += 4) {
    const [w, h] = [Number(args[i]), Number(args[i + 1])];
    const t0 = performance.now();
    const s = oracleScore(w, h, readFileSync(args[i + 2]), readFileSync(args[i + 3]));
    console.log(`${s} ${(performance.now() - t0).toFixed(1)}`);
  }
}

// Shared by the winlens tests: where the built module is, and scene files.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TARVEX_SOURCE_DIR ?? path.resolve(here, '..', '..');
const binaryDir = process.env.TARVEX_BINARY_DIR ?? path.join(sourceDir, 'build', 'main');
export const modulePath = path.join(binaryDir, 'winlens', 'winlens.node');
export const packageDir = path.join(sourceDir, 'winlens');

const require = createRequire(import.meta.url);
export const loadWinlens = () => require(modulePath);

export const FRONT_PID = 4242;
export const BUNDLE = '/Applications/Notes.app';

// A scene file of its own per call, in one temporary folder per test file.
export class Scenes {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'winlens-test-'));
    this.count = 0;
  }
  writeText(text) {
    const file = path.join(this.dir, `scene-${this.count++}.json`);
    fs.writeFileSync(file, text);
    return file;
  }
  // BigInt values are written as exact JSON integers (beyond what a double holds).
  write(scene) {
    const text = JSON.stringify(scene, (_, value) => (typeof value === 'bigint' ? `@bigint:${value}@` : value));
    return this.writeText(text.replace(/"@bigint:(-?\d+)@"/g, '$1'));
  }
  // Points TARVEX_RECORDER_SCENE at `scene` (an object, or a path when a string) while `body` runs.
  use(scene, body) {
    const saved = process.env.TARVEX_RECORDER_SCENE;
    process.env.TARVEX_RECORDER_SCENE = typeof scene === 'string' ? scene : this.write(scene);
    try {
      return body();
    } finally {
      if (saved === undefined) delete process.env.TARVEX_RECORDER_SCENE;
      else process.env.TARVEX_RECORDER_SCENE = saved;
    }
  }
  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export const bounds = (x, y, width, height) => ({
  X: { float64: x }, Y: { float64: y }, Width: { float64: width }, Height: { float64: height },
});

// An on-screen window of the frontmost application, 800 by 600 points, unless overridden;
// a field given as undefined is left out.
export function win(fields = {}) {
  const all = {
    kCGWindowIsOnscreen: true,
    kCGWindowLayer: { int32: 0 },
    kCGWindowOwnerPID: { int32: FRONT_PID },
    kCGWindowBounds: bounds(0, 0, 800, 600),
    ...fields,
  };
  return Object.fromEntries(Object.entries(all).filter(([, value]) => value !== undefined));
}

export const scene = (windows, frontmost = { pid: FRONT_PID, bundle_path: BUNDLE, name: 'Notes' }) => ({
  version: 1,
  windows,
  frontmost_application: frontmost,
});

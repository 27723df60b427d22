import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { BUNDLE, FRONT_PID, Scenes, bounds, loadWinlens, modulePath, scene, win } from './support.mjs';

const { getActiveWindow } = loadWinlens();
const scenes = new Scenes();
after(() => scenes.remove());

const activeIn = (sceneOrPath) => scenes.use(sceneOrPath, () => getActiveWindow());

const assertNoActiveWindow = (sceneOrPath, label) => {
  assert.throws(() => activeIn(sceneOrPath), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, 'Failed to get active window');
    assert.equal(error.code, 'GenericFailure');
    return true;
  }, label);
};

test('the result has its properties in order, with their JavaScript types', () => {
  const result = activeIn(scene([win({
    kCGWindowNumber: { int32: 317 },
    kCGWindowName: 'Shopping list',
    kCGWindowOwnerName: 'Notes',
    kCGWindowBounds: bounds(10.5, -20.25, 800.75, 600),
  })]));
  assert.deepEqual(Object.keys(result), ['title', 'processPath', 'appName', 'windowId', 'processId', 'position']);
  assert.deepEqual(Object.keys(result.position), ['x', 'y', 'width', 'height']);
  assert.deepEqual(result, {
    title: 'Shopping list',
    processPath: BUNDLE,
    appName: 'Notes',
    windowId: '317',
    processId: FRONT_PID,
    position: { x: 10.5, y: -20.25, width: 800.75, height: 600 },
  });
  assert.equal(typeof result.windowId, 'string');
  assert.equal(typeof result.processId, 'number');
  for (const value of Object.values(result.position)) assert.equal(typeof value, 'number');
});

test('every call builds a fresh object and ignores its arguments', () => {
  const file = scenes.write(scene([win({ kCGWindowNumber: 5, kCGWindowName: 'A' })]));
  const first = activeIn(file);
  first.title = 'changed';
  first.position.x = 99;
  const second = scenes.use(file, () => getActiveWindow(1, 'two', { three: 3 }));
  assert.notEqual(first, second);
  assert.equal(second.title, 'A');
  assert.equal(second.position.x, 0);
});

test('the walk takes the frontmost application\'s first qualifying window', async (t) => {
  const cases = [
    {
      name: 'a window of another application in front is passed over',
      windows: [
        win({ kCGWindowOwnerPID: { int32: 7 }, kCGWindowNumber: 1, kCGWindowName: 'Other' }),
        win({ kCGWindowNumber: 2, kCGWindowName: 'Mine' }),
      ],
      expect: { windowId: '2', title: 'Mine' },
    },
    {
      name: 'windows below 50 points wide or high are skipped; 50 by 50 qualifies',
      windows: [
        win({ kCGWindowNumber: 1, kCGWindowBounds: bounds(0, 0, 49.99, 500) }),
        win({ kCGWindowNumber: 2, kCGWindowBounds: bounds(0, 0, 500, 49) }),
        win({ kCGWindowNumber: 3, kCGWindowBounds: bounds(5, 6, 50, 50) }),
      ],
      expect: { windowId: '3', position: { x: 5, y: 6, width: 50, height: 50 } },
    },
    {
      name: 'a window without a number is skipped and nothing of it carries over',
      windows: [
        win({ kCGWindowName: 'Ghost', kCGWindowOwnerName: 'Ghost app', kCGWindowBounds: bounds(1, 2, 300, 300) }),
        win({ kCGWindowNumber: 5, kCGWindowBounds: undefined }),
      ],
      expect: { windowId: '5', title: '', appName: '', position: { x: 0, y: 0, width: 0, height: 0 } },
    },
    {
      name: 'window numbers that are not integers are skipped',
      windows: [
        win({ kCGWindowNumber: { float64: 3 }, kCGWindowName: 'float' }),
        win({ kCGWindowNumber: 4.5 }),
        win({ kCGWindowNumber: '4' }),
        win({ kCGWindowNumber: true }),
        win({ kCGWindowNumber: { int64: 9007199254740993n }, kCGWindowName: 'int64' }),
      ],
      expect: { windowId: '9007199254740993', title: 'int64' },
    },
    {
      name: 'a negative 32-bit window number is sign-extended',
      windows: [win({ kCGWindowNumber: { int32: -5 } })],
      expect: { windowId: '-5' },
    },
    {
      name: 'bounds of another kind neither skip the window nor give it a position',
      windows: [win({ kCGWindowNumber: 8, kCGWindowBounds: '0 0 10 10' })],
      expect: { windowId: '8', position: { x: 0, y: 0, width: 0, height: 0 } },
    },
    {
      name: 'bounds given as a number are of another kind too',
      windows: [win({ kCGWindowNumber: 8, kCGWindowBounds: { int32: 10 } })],
      expect: { windowId: '8', position: { x: 0, y: 0, width: 0, height: 0 } },
    },
    {
      name: 'a bounds dictionary that is not a rectangle counts as zero-sized',
      windows: [
        win({ kCGWindowNumber: 1, kCGWindowBounds: { X: 0, Y: 0, Width: 500 } }),
        win({ kCGWindowNumber: 2, kCGWindowBounds: { X: 0, Y: 0, Width: 500, Height: 'tall' } }),
        win({ kCGWindowNumber: 3, kCGWindowBounds: { X: { int32: 1 }, Y: { int64: 2 }, Width: 300, Height: 200.5 } }),
      ],
      expect: { windowId: '3', position: { x: 1, y: 2, width: 300, height: 200.5 } },
    },
    {
      name: 'the owner must be a 32- or 64-bit integer equal to the frontmost pid',
      windows: [
        win({ kCGWindowNumber: 1, kCGWindowOwnerPID: { float64: FRONT_PID } }),
        win({ kCGWindowNumber: 2, kCGWindowOwnerPID: String(FRONT_PID) }),
        win({ kCGWindowNumber: 3, kCGWindowOwnerPID: undefined }),
        win({ kCGWindowNumber: 4, kCGWindowOwnerPID: { int64: FRONT_PID } }),
      ],
      expect: { windowId: '4' },
    },
    {
      name: 'absent entries and windows not on screen are skipped',
      windows: [
        null,
        win({ kCGWindowNumber: 1, kCGWindowIsOnscreen: false }),
        win({ kCGWindowNumber: 2, kCGWindowIsOnscreen: undefined }),
        win({ kCGWindowNumber: 3 }),
      ],
      expect: { windowId: '3' },
    },
    {
      name: 'a title or application name of another kind reads as empty',
      windows: [win({ kCGWindowNumber: 9, kCGWindowName: { int32: 42 }, kCGWindowOwnerName: null })],
      expect: { windowId: '9', title: '', appName: '' },
    },
    {
      name: 'texts keep every character',
      windows: [win({ kCGWindowNumber: 1, kCGWindowName: 'Résumé — 会議 🎧', kCGWindowOwnerName: 'Zoë' })],
      expect: { windowId: '1', title: 'Résumé — 会議 🎧', appName: 'Zoë' },
    },
  ];
  for (const { name, windows, expect } of cases) {
    await t.test(name, () => {
      const result = activeIn(scene(windows));
      for (const [key, value] of Object.entries(expect)) assert.deepEqual(result[key], value, key);
    });
  }
});

test('the process path comes from the frontmost application\'s bundle', async (t) => {
  const windows = [win({ kCGWindowNumber: 1 })];
  for (const [name, frontmost, path] of [
    ['with a bundle', { pid: FRONT_PID, bundle_path: '/Applications/A B.app' }, '/Applications/A B.app'],
    ['a tool without a bundle', { pid: FRONT_PID }, ''],
    ['a null bundle', { pid: FRONT_PID, bundle_path: null, name: 'tool' }, ''],
  ]) {
    await t.test(name, () => {
      const result = activeIn(scene(windows, frontmost));
      assert.equal(result.processPath, path);
      assert.equal(result.processId, FRONT_PID);
    });
  }
});

test('no qualifying window throws "Failed to get active window"', async (t) => {
  const cases = [
    ['an empty window list', scene([])],
    ['a scene without windows', { version: 1, frontmost_application: { pid: FRONT_PID } }],
    ['only windows too small', scene([win({ kCGWindowNumber: 1, kCGWindowBounds: bounds(0, 0, 40, 40) })])],
    ['only windows of other applications', scene([win({ kCGWindowNumber: 1, kCGWindowOwnerPID: 1 })])],
    ['only windows without a number', scene([win({ kCGWindowName: 'no number' })])],
    ['no frontmost application', scene([win({ kCGWindowNumber: 1, kCGWindowOwnerPID: 0 })], null)],
  ];
  for (const [name, content] of cases) {
    await t.test(name, () => assertNoActiveWindow(content, name));
  }
});

test('a window list that cannot be had counts as empty', async (t) => {
  const cases = [
    ['a missing scene file', `${scenes.dir}/does-not-exist.json`],
    ['a scene that is not JSON', scenes.writeText('{"version": 1, "windows": [')],
    ['a scene of another version', scenes.write({ ...scene([win({ kCGWindowNumber: 1 })]), version: 2 })],
    ['windows that are not a list', scenes.write({ ...scene([]), windows: { kCGWindowNumber: 1 } })],
    ['a 32-bit value out of range', scenes.write(scene([win({ kCGWindowNumber: { int32: 2 ** 31 } })]))],
  ];
  for (const [name, file] of cases) {
    await t.test(name, () => assertNoActiveWindow(file, name));
  }
});

test('without TARVEX_RECORDER_SCENE there is no window', () => {
  const saved = process.env.TARVEX_RECORDER_SCENE;
  delete process.env.TARVEX_RECORDER_SCENE;
  try {
    assert.throws(() => getActiveWindow(), { message: 'Failed to get active window', code: 'GenericFailure' });
  } finally {
    if (saved !== undefined) process.env.TARVEX_RECORDER_SCENE = saved;
  }
});

test('the scene is read afresh on every call', () => {
  const file = scenes.write(scene([win({ kCGWindowNumber: 1, kCGWindowName: 'before' })]));
  assert.equal(activeIn(file).title, 'before');
  fs.writeFileSync(file, JSON.stringify(scene([win({ kCGWindowNumber: 2, kCGWindowName: 'after' })])));
  assert.equal(activeIn(file).windowId, '2');
  fs.writeFileSync(file, JSON.stringify(scene([])));
  assertNoActiveWindow(file, 'emptied scene');
});

test('values of unexpected types are reported on stderr and the walk goes on', () => {
  const file = scenes.write(scene([
    win({ kCGWindowNumber: 1, kCGWindowOwnerPID: { float32: FRONT_PID } }),
    win({ kCGWindowNumber: 2, kCGWindowName: ['not', 'a', 'title'] }),
  ]));
  const script = `const w = require(${JSON.stringify(modulePath)});
    process.stdout.write(JSON.stringify(w.getActiveWindow()));`;
  const run = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, TARVEX_RECORDER_SCENE: file }, encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  const result = JSON.parse(run.stdout);
  assert.equal(result.windowId, '2');
  assert.equal(result.title, '');
  const lines = run.stderr.split('\n');
  assert.ok(lines.includes('Unsupported Number of typeId: 5'), run.stderr);
  assert.ok(lines.some((line) => /^Unexpected type: \d+$/.test(line)), run.stderr);
});

test('an unreadable scene is named on stderr', () => {
  const file = scenes.writeText('not json');
  const script = `try { require(${JSON.stringify(modulePath)}).getActiveWindow(); } catch (e) { process.stdout.write(e.message); }`;
  const run = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, TARVEX_RECORDER_SCENE: file }, encoding: 'utf8',
  });
  assert.equal(run.stdout, 'Failed to get active window');
  assert.ok(run.stderr.startsWith(`winlens: scene ${file}: not valid JSON`), run.stderr);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { loadWinlens, modulePath, packageDir } from './support.mjs';

test('the built module loads and exports exactly sum and getActiveWindow', () => {
  const winlens = loadWinlens();
  assert.deepEqual(Object.keys(winlens).sort(), ['getActiveWindow', 'sum']);
  assert.equal(typeof winlens.sum, 'function');
  assert.equal(typeof winlens.getActiveWindow, 'function');
  assert.equal(winlens.sum.name, 'sum');
  assert.equal(winlens.getActiveWindow.name, 'getActiveWindow');
});

test('the package loads the module named by WINLENS_BINARY', () => {
  const script = `const w = require(${JSON.stringify(packageDir)});
    process.stdout.write(JSON.stringify({ keys: Object.keys(w).sort(), sum: w.sum(20, 22) }));`;
  const run = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, WINLENS_BINARY: modulePath }, encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), { keys: ['getActiveWindow', 'sum'], sum: 42 });
});

test('the package names the missing module when WINLENS_BINARY points nowhere', () => {
  const run = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(packageDir)})`], {
    env: { ...process.env, WINLENS_BINARY: '/nonexistent/winlens.node' }, encoding: 'utf8',
  });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /nonexistent\/winlens\.node/);
});

test('sum adds two 32-bit integers with wrap-around', () => {
  const { sum } = loadWinlens();
  const cases = [
    [[1, 2], 3],
    [[2147483647, 1], -2147483648],
    [[-2147483648, -1], 2147483647],
    [[1.9, 0], 1],
    [[-1.9, 0], -1],
    [[2 ** 32 + 5, 1], 6],
    [[NaN, 1], 1],
    [[Infinity, 1], 1],
    [[1, 2, 99], 3],
  ];
  for (const [args, expected] of cases) {
    assert.equal(sum(...args), expected, `sum(${args.join(', ')})`);
  }
});

test('sum throws NumberExpected naming the type of the first bad argument', () => {
  const { sum } = loadWinlens();
  const cases = [
    [[1], 'Undefined'],
    [[], 'Undefined'],
    [['1', 2], 'String'],
    [[null, 1], 'Null'],
    [[1, true], 'Boolean'],
    [[1n, 1], 'BigInt'],
    [[{}, 'x'], 'Object'],
    [[Symbol('s'), 1], 'Symbol'],
  ];
  for (const [args, typeName] of cases) {
    assert.throws(() => sum(...args), (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.code, 'NumberExpected');
      assert.equal(error.message, `${typeName} cannot be converted to a 32-bit integer`);
      return true;
    }, `sum with ${typeName}`);
  }
});

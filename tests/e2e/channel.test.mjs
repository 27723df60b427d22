// The sealed channel against an independent implementation (Node's crypto):
// lines sealed here open in the recorder, and its lines open here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';

const bin = process.env.TARVEX_RECORDER_BIN;
const phrase = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
const key = createHash('sha256').update(phrase, 'utf8').digest();

function seal(text) {
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key, nonce);
  const ct = Buffer.concat([c.update(text, 'utf8'), c.final()]);
  return Buffer.concat([nonce, ct, c.getAuthTag()]).toString('base64');
}

function open(line) {
  const raw = Buffer.from(line, 'base64');
  assert.equal(raw.toString('base64'), line, 'strict padded Base64');
  const d = createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
  d.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString('utf8');
}

function start() {
  const child = spawn(bin, [], {
    env: { ...process.env, TARVEX_RECORDER_CHANNEL_KEY: phrase, NO_COLOR: '1', TARVEX_RECORDER_LOG_LEVEL: 'debug' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const out = { lines: [], stderr: '' };
  let partial = '';
  child.stdout.on('data', (b) => {
    partial += b.toString('utf8');
    let i;
    while ((i = partial.indexOf('\n')) >= 0) {
      out.lines.push(partial.slice(0, i));
      partial = partial.slice(i + 1);
    }
  });
  child.stderr.on('data', (b) => (out.stderr += b.toString('utf8')));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, out, exited };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('events sealed by the recorder open with node crypto', async () => {
  const { child, out, exited } = start();
  while (out.lines.length < 2) await sleep(50);
  child.stdin.end();
  assert.equal(await exited, 0);
  for (const line of out.lines) {
    const ev = JSON.parse(open(line));
    assert.deepEqual(Object.keys(ev), ['state']);
    assert.deepEqual(Object.keys(ev.state), ['sessions', 'tarvex_voice_network', 'timestamp', 'meeting_app']);
  }
});

test('lines sealed by node crypto open in the recorder; a tampered one does not', async () => {
  const { child, out, exited } = start();
  const good = seal(
    '{"check":{"session_id":"node","user_id":"u","device_id":"d","request_microphone_permission":false,' +
      '"request_screenshot_permission":false,"request_system_audio_permission":false,"request_accessibility_permission":false}}',
  );
  const tampered = Buffer.from(seal('{"check":{}}'), 'base64');
  tampered[tampered.length - 1] ^= 1;
  child.stdin.write(good + '\n');
  child.stdin.write(tampered.toString('base64') + '\n');
  child.stdin.write(seal('not json') + '\n');
  await sleep(300);
  child.stdin.end();
  assert.equal(await exited, 0);
  const decryptErrors = out.stderr.split('\n').filter((l) => l.includes('Failed to decrypt input: '));
  assert.equal(decryptErrors.length, 1, out.stderr);
  assert.match(decryptErrors[0], /Decryption failed: /);
  // The good line and the non-JSON line both opened: only the latter fails to
  // parse, and the good one is answered.
  const formatErrors = out.stderr.split('\n').filter((l) => l.includes('Invalid request format: '));
  assert.equal(formatErrors.length, 1, out.stderr);
  const answers = out.lines.map(open).filter((t) => t.startsWith('{"check_result":'));
  assert.equal(answers.length, 1);
  assert.equal(JSON.parse(answers[0]).check_result.session_id, 'node');
});

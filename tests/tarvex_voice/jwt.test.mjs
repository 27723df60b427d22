// The JWT the recorder signs, checked with Node's own crypto: the recorder
// sends a LabelPeople command to the fake service (tools/fake-voice), whose
// journal holds the token it received.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createCipheriv, createDecipheriv, createHash, createHmac, randomBytes } from 'node:crypto';

const recorder = process.env.TARVEX_RECORDER_BIN;
const fakeVoice = `${process.env.TARVEX_BINARY_DIR}/tools/fake-voice/fake-voice`;
const phrase = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
const channelKey = createHash('sha256').update(phrase, 'utf8').digest();
const secret = 'node-checks-this-secret';

function seal(text) {
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', channelKey, nonce);
  const ct = Buffer.concat([c.update(text, 'utf8'), c.final()]);
  return Buffer.concat([nonce, ct, c.getAuthTag()]).toString('base64');
}

// Collects a child's stdout lines.
function lines(child) {
  const out = [];
  let partial = '';
  child.stdout.on('data', (b) => {
    partial += b.toString('utf8');
    let i;
    while ((i = partial.indexOf('\n')) >= 0) {
      out.push(partial.slice(0, i));
      partial = partial.slice(i + 1);
    }
  });
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(pred, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = pred();
    if (v) return v;
    await sleep(20);
  }
  return pred();
}

// The environment without the service settings of the test's own.
function cleanEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(TARVEX_VOICE_|JWT_|SSL_CERT_)/.test(k) || /^(https?|all|grpc|no)_proxy$/i.test(k)) continue;
    env[k] = v;
  }
  return env;
}

const b64url = (text) => Buffer.from(text, 'base64url');

test('the signed token is a standard HS256 JWT', async () => {
  const fake = spawn(fakeVoice, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const journal = lines(fake);
  const start = await until(() => journal[0]);
  assert.ok(start, 'the fake service printed its address');
  const { url } = JSON.parse(start);

  const child = spawn(recorder, [], {
    env: {
      ...cleanEnv(),
      TARVEX_RECORDER_CHANNEL_KEY: phrase,
      NO_COLOR: '1',
      TARVEX_VOICE_GRPC_URL: url,
      JWT_SECRET_KEY: secret,
      TARVEX_VOICE_JWT_TTL_SECONDS: '120',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  lines(child);
  const command = { label_people: { session_id: 's', user_id: 'user-\u00e9', labels: [] } };
  child.stdin.write(seal(JSON.stringify(command)) + '\n');

  const call = await until(() =>
    journal.slice(1).map((l) => JSON.parse(l)).find((c) => c.method.endsWith('/LabelPeople')));
  const exited = Promise.all([child, fake].map((c) => new Promise((r) => c.on('exit', r))));
  child.stdin.end();
  fake.stdin.end();
  await exited;
  assert.ok(call, 'the LabelPeople call reached the fake service');
  assert.equal(call.metadata.token.length, 1);
  const token = call.metadata.token[0];

  const [header, claims, signature] = token.split('.');
  assert.match(token, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/, 'unpadded base64url parts');
  assert.equal(b64url(header).toString('utf8'), '{"typ":"JWT","alg":"HS256"}');
  const claimsText = b64url(claims).toString('utf8');
  const parsed = JSON.parse(claimsText);
  assert.equal(JSON.stringify(parsed), claimsText, 'compact');
  const names = Object.keys(parsed);
  assert.deepEqual(names, [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
  assert.deepEqual(names, ['exp', 'iat', 'sub', 'userId', 'user_id']);
  assert.equal(parsed.sub, 'user-\u00e9');
  assert.equal(parsed.exp - parsed.iat, 120);
  assert.ok(Math.abs(parsed.iat - Date.now() / 1000) < 60);
  const expected = createHmac('sha256', secret).update(`${header}.${claims}`).digest();
  assert.deepEqual(b64url(signature), expected, 'valid HMAC');
});

// make demo's script end to end, on this build: the meeting is recorded and
// streamed to the end, fake-voice is stopped, and the files the script lists
// hold exactly the audio of the chunks it reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const script = path.join(process.env.TARVEX_SOURCE_DIR, 'scripts', 'demo.sh');
const chunkSeconds = 0.128;

function ffprobe(...args) {
  const r = spawnSync('ffprobe', ['-v', 'error', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

test('the demo shows a streamed meeting and writes files as long as its chunks', () => {
  const out = mkdtempSync(path.join(tmpdir(), 'tarvex-demo-test-'));
  try {
    const r = spawnSync('bash', [script, process.env.TARVEX_BINARY_DIR], {
      env: { ...process.env, DEMO_OUT: out }, encoding: 'utf8', timeout: 120000,
    });
    const shown = `${r.stdout}\n${r.stderr}`;
    assert.equal(r.status, 0, shown);

    const summary = r.stdout.match(/^recorded (\d+) chunks \([\d.]+ s\) stream=(\S+)$/m);
    assert.ok(summary, shown);
    assert.equal(summary[2], 'completed', shown);
    const chunks = Number(summary[1]);
    // 13 s between Start and Stop, less the session's start-up.
    assert.ok(chunks * chunkSeconds > 8 && chunks * chunkSeconds < 13.2, shown);

    const statuses = [...r.stdout.matchAll(/^ {2}stream {3}demo: (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(statuses, ['connecting', 'streaming', 'waiting', 'completed'], shown);
    assert.match(r.stdout, /echo cancellation on/, shown);
    // Speech on both tracks: the far end on the system track, the near end
    // (from 5 s) on the microphone.
    const seconds = [...r.stdout.matchAll(/^ +([\d.]+) s {2}mic +(-?[\d.]+) dB {2}vad ([\d.]+).* sys +(-?[\d.]+) dB {2}vad ([\d.]+)/gm)]
      .map((m) => ({ t: Number(m[1]), micVad: Number(m[3]), sysVad: Number(m[5]) }));
    assert.ok(seconds.length >= 8, shown);
    assert.ok(seconds.some((s) => s.sysVad > 0.6), shown);
    assert.ok(seconds.some((s) => s.t > 5.5 && s.micVad > 0.6), shown);

    const fakePid = Number(r.stdout.match(/fake-voice \(pid (\d+)\)/)?.[1]);
    assert.ok(fakePid > 0, shown);
    assert.throws(() => process.kill(fakePid, 0), { code: 'ESRCH' });

    // 16 kHz: 2048 samples per chunk, two AAC frames per chunk plus the
    // encoder's priming frame.
    const flacSamples = Number(ffprobe('-show_entries', 'stream=duration_ts', '-of', 'csv=p=0',
      path.join(out, 'checkpoint', 'audio.flac')));
    assert.equal(flacSamples, chunks * 2048);
    const aacFrames = Number(ffprobe('-count_packets', '-show_entries', 'stream=nb_read_packets', '-of', 'csv=p=0',
      path.join(out, 'recording.m4a')));
    assert.equal(aacFrames, 2 * chunks + 1);
    assert.match(r.stdout, new RegExp(`recording\\.m4a .* ${((2 * chunks + 1) * 1024 / 16000).toFixed(3)} s`), shown);
    assert.match(r.stdout, new RegExp(`audio\\.flac .* ${(chunks * chunkSeconds).toFixed(3)} s`), shown);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

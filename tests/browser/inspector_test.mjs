// The inspector's page in a real browser: headless Chromium, driven over the DevTools
// protocol, against the real ferrox and ferrox-standin and a local server of the test's
// own, all on loopback, in a temporary HOME. Every wait is bounded, and every process the
// test starts it stops.
//
//   node --test-reporter=tap inspector_test.mjs --ferrox PATH --standin PATH --artifacts DIR

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import zlib from 'node:zlib';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { parseArgs } from 'node:util';

import CDP from 'chrome-remote-interface';

const { values: args } = parseArgs({
  options: {
    ferrox: { type: 'string' },
    standin: { type: 'string' },
    artifacts: { type: 'string' },
    chromium: { type: 'string', default: process.env.CHROMIUM || '/usr/bin/chromium' },
  },
});
assert.ok(args.ferrox && args.standin && args.artifacts, 'need --ferrox, --standin and --artifacts');

const scratch = mkdtempSync(path.join(os.tmpdir(), 'ferrox-browser-'));
const home = path.join(scratch, 'home');
mkdirSync(home, { mode: 0o700 });
const children = [];

// ---- Processes and waits

function start(name, command, argv, { input } = {}) {
  const child = spawn(command, argv, {
    env: { HOME: home, PATH: process.env.PATH, LANG: 'C.UTF-8' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const proc = { name, child, out: '', err: '', exited: null };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.stderr.on('data', (d) => { proc.err += d; });
  child.on('exit', (code, signal) => { proc.exited = { code, signal }; });
  child.on('error', (e) => { proc.err += `\nfailed to start: ${e.message}`; proc.exited = { code: -1 }; });
  child.stdin.end(input ?? '');
  children.push(proc);
  return proc;
}

async function stop(proc) {
  if (proc.exited) return;
  proc.child.kill('SIGTERM');
  if (await until(() => proc.exited, 5000).then(() => true, () => false)) return;
  proc.child.kill('SIGKILL');
  await until(() => proc.exited, 5000).catch(() => {});
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns something truthy, which it then returns; fails after `ms`.
async function until(check, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

async function waitForOutput(proc, pattern, ms = 15000) {
  const found = await until(
    () => pattern.exec(proc.out + proc.err) || (proc.exited ? 'exited' : null),
    ms,
    `${proc.name} to print ${pattern}`,
  ).catch((e) => { throw new Error(`${e.message}\n${proc.name} printed:\n${proc.out}${proc.err}`); });
  if (found === 'exited') {
    throw new Error(`${proc.name} ended (${JSON.stringify(proc.exited)}):\n${proc.out}${proc.err}`);
  }
  return found;
}

// ---- The local server: records every request, answers JSON, echoes bodies as HTML.

// Larger decompressed than the inspector shows of one body (2 MiB).
const bigText = zlib.gzipSync('x'.repeat(3 << 20));

const received = [];
const local = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    received.push({ method: req.method, url: req.url, headers: req.headers, body });
    if (req.url.startsWith('/api/')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ok: true, received: body.length }));
    } else if (req.url === '/big.txt') {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'gzip' });
      res.end(bigText);
    } else if (req.url === '/missing') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here\n');
    } else {
      // Whatever came, sent back as a page: the inspector must show it as text.
      res.writeHead(200, { 'Content-Type': 'text/html', 'X-Echo': '<b>bold</b>' });
      res.end(`<html><body>${body}<img src=x onerror="alert(2)"></body></html>`);
    }
  });
});

// ---- Public requests through the stand-in

let publicPort = 0;
let publicHost = '';
// The public URL asks for these (--basic-auth); ferrox answers a request without them.
const credentials = 'tester:open-sesame';

function send(method, target, { body = '', headers = {}, auth = true } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: publicPort, method, path: target, timeout: 15000,
      headers: {
        Host: publicHost,
        ...(auth ? { Authorization: `Basic ${Buffer.from(credentials).toString('base64')}` } : {}),
        ...headers,
        ...(body ? { 'Content-Length': Buffer.byteLength(body) } : {}),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('timeout', () => req.destroy(new Error('public request timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// ---- The browser

let cdp = null;
const dialogs = [];

async function evaluate(expression) {
  const { result, exceptionDetails } = await cdp.Runtime.evaluate({
    expression, awaitPromise: true, returnByValue: true,
  });
  if (exceptionDetails) throw new Error(`page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
  return result.value;
}

const pageUntil = (expression, what, ms = 10000) => until(() => evaluate(expression), ms, what);

async function click(selector) {
  const ok = await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
    if (!e) return false; e.click(); return true; })()`);
  assert.ok(ok, `no element ${selector}`);
}

// Types into a field as a person would: focus, select what is there, type over it.
async function typeInto(selector, text) {
  await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); e.focus(); e.select(); })()`);
  await cdp.Input.insertText({ text });
}

const rowsText = `[...document.querySelectorAll('#rows tr')].map((tr) => tr.textContent)`;

// ---- Set-up and tear-down

let inspectorURL = '';

before(async () => {
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  const localPort = local.address().port;

  const standin = start('ferrox-standin', args.standin, [
    '--api-listen', '127.0.0.1:0', '--public-listen', '127.0.0.1:0',
    '--account', 'browser@example.com:secret',
  ]);
  const api = (await waitForOutput(standin, /^api (http:\/\/\S+)$/m))[1];
  publicPort = Number((await waitForOutput(standin, /^public http:\/\/localhost:(\d+)$/m))[1]);

  const login = start('ferrox login', args.ferrox, ['login', '--interactive', '--server', api],
    { input: 'browser@example.com\nsecret\n' });
  await until(() => login.exited, 20000, 'ferrox login');
  assert.equal(login.exited.code, 0, `ferrox login failed:\n${login.out}${login.err}`);

  const connect = start('ferrox connect', args.ferrox, [
    'connect', '--port', String(localPort), '--server', api, '--inspect-addr', '127.0.0.1:0',
    '--basic-auth', credentials,
  ]);
  const tunnel = new URL((await waitForOutput(connect, /^ {2}URL: +(\S+)$/m))[1]);
  publicHost = tunnel.host;
  inspectorURL = (await waitForOutput(connect, /^Inspector: {4}(http:\/\/127\.0\.0\.1:\d+)$/m))[1];

  const chromium = start('chromium', args.chromium, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', '--hide-scrollbars', '--window-size=1280,740',
    `--user-data-dir=${path.join(scratch, 'chromium')}`, '--remote-debugging-port=0', 'about:blank',
  ]);
  const devtoolsPort = Number((await waitForOutput(chromium, /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//, 30000))[1]);
  cdp = await CDP({ host: '127.0.0.1', port: devtoolsPort });
  await Promise.all([cdp.Page.enable(), cdp.Runtime.enable()]);
  cdp.Page.javascriptDialogOpening(({ message }) => {
    dialogs.push(message);
    cdp.Page.handleJavaScriptDialog({ accept: false }).catch(() => {});
  });
  await cdp.Emulation.setDeviceMetricsOverride({ width: 1280, height: 740, deviceScaleFactor: 1, mobile: false });
});

after(async () => {
  if (cdp) await cdp.close().catch(() => {});
  for (const proc of children.reverse()) {
    if (proc.name === 'ferrox connect' && !proc.exited) proc.child.kill('SIGINT');
    await stop(proc);
  }
  await new Promise((resolve) => local.close(resolve));
  local.closeAllConnections?.();
  rmSync(scratch, { recursive: true, force: true });
});

// ---- The page's main paths, in order: each step builds on the one before.

const hook = { event: 'push', commits: [{ id: 'a1b2c3', message: 'Fix the webhook' }] };

test('the inspector page', async (t) => {
  await t.test('loads and goes live', async () => {
    await cdp.Page.navigate({ url: inspectorURL });
    await pageUntil(`document.querySelector('#live')?.textContent === 'live'`, 'the event stream');
    assert.match(await evaluate(`document.querySelector('#tunnel').textContent`), /localhost:\d+\s+→\s+http:\/\/localhost:/);
    await evaluate('window.notReloaded = true');
  });

  await t.test('shows a public request as it happens, without a reload', async () => {
    const answer = await send('POST', '/api/hook?source=ci', {
      body: JSON.stringify(hook),
      headers: { 'Content-Type': 'application/json', 'X-Hook-Signature': 'sha256=feed' },
    });
    assert.equal(answer.status, 200);
    await pageUntil(`${rowsText}.some((t) => t.includes('/api/hook?source=ci'))`, 'the new row');
    assert.equal(await evaluate('window.notReloaded'), true);
  });

  await t.test('opens it: the header fields and the JSON body', async () => {
    await click('#rows tr');
    await pageUntil(`document.querySelector('#request-line').textContent === 'POST /api/hook?source=ci'`, 'the detail');
    const fields = await evaluate(`[...document.querySelectorAll('#request-fields tr')].map((tr) =>
      [tr.children[0].textContent, tr.children[1].textContent])`);
    assert.deepEqual(fields.find(([n]) => n.toLowerCase() === 'x-hook-signature'), ['X-Hook-Signature', 'sha256=feed']);
    assert.equal(await evaluate(`document.querySelector('#request-body pre.json').textContent`),
      JSON.stringify(hook, null, 2));
    assert.equal(await evaluate(`document.querySelector('#answer-line').textContent.startsWith('200')`), true);
    assert.equal(await evaluate(`document.querySelector('#answer-body pre.json').textContent`),
      JSON.stringify({ ok: true, received: JSON.stringify(hook).length }, null, 2));
  });

  await t.test('replays it to the local server as a new entry', async () => {
    const before = received.length;
    await click('#replay');
    await until(() => received.length > before, 10000, 'the replay at the local server');
    const again = received[received.length - 1];
    assert.equal(again.method, 'POST');
    assert.equal(again.url, '/api/hook?source=ci');
    assert.equal(again.body, JSON.stringify(hook));
    assert.equal(again.headers['x-hook-signature'], 'sha256=feed');
    await pageUntil(`${rowsText}.some((t) => t.includes('replay of #1'))`, 'the replay row');
    await pageUntil(`document.querySelector('#answer-line').textContent.includes('replay of #1')`, 'the replay selected');
  });

  await t.test('replays it with an edited body', async () => {
    await click('#rows tr:last-child'); // the original
    await pageUntil(`document.querySelector('#answer-line').textContent.startsWith('200 ·')`, 'the original');
    await click('#edit');
    await pageUntil(`!document.querySelector('#editor').hidden`, 'the editor');
    const edited = '{"event":"push","edited":true}';
    await typeInto('#edit-body', edited);
    const before = received.length;
    await click('#send');
    await until(() => received.length > before, 10000, 'the edited replay at the local server');
    assert.equal(received[received.length - 1].body, edited);
    await pageUntil(`document.querySelector('#request-body pre.json')?.textContent === ${JSON.stringify(JSON.stringify(JSON.parse(edited), null, 2))}`,
      'the edited replay selected');
  });

  await t.test('shows markup in a path, a field and a body as text, and runs none of it', async () => {
    const script = '<script>alert(1)</script>';
    const answer = await send('POST', `/echo/${script}`, {
      body: script, headers: { 'Content-Type': 'text/html', 'X-Note': script },
    });
    assert.equal(answer.status, 200);
    await pageUntil(`${rowsText}.some((t) => t.includes('/echo/<script>'))`, 'the markup row');
    await click('#rows tr');
    await pageUntil(`document.querySelector('#request-line').textContent === ${JSON.stringify(`POST /echo/${script}`)}`, 'the markup detail');
    assert.equal(await evaluate(`document.querySelector('#request-body pre').textContent`), script);
    assert.match(await evaluate(`document.querySelector('#answer-body pre').textContent`), /<img src=x onerror="alert\(2\)">/);
    assert.ok((await evaluate(`document.querySelector('#request-fields').textContent`)).includes(script));
    // Only the page's own module is a script; nothing captured became an element.
    assert.equal(await evaluate(`document.querySelectorAll('script').length`), 1);
    assert.equal(await evaluate(`document.querySelectorAll('#detail img, #rows script').length`), 0);
    await sleep(300);
    assert.deepEqual(dialogs, []);
  });

  await t.test('filters by status and takes a screenshot', async () => {
    await send('GET', '/missing');
    await pageUntil(`${rowsText}.some((t) => t.includes('/missing'))`, 'the 404 row');
    await typeInto('#filter-status', '4xx');
    await pageUntil(`${rowsText}.length === 1 && ${rowsText}[0].includes('/missing')`, 'the filter');
    await evaluate(`(() => { const e = document.querySelector('#filter-status');
      e.value = ''; e.dispatchEvent(new Event('input')); })()`);
    await pageUntil(`${rowsText}.length === 5`, 'all rows again');
    // The first exchange, the webhook, makes the picture.
    await click('#rows tr:last-child');
    await pageUntil(`document.querySelector('#request-body pre.json') !== null`, 'the webhook selected');
    await evaluate('document.activeElement.blur()');
    const { data } = await cdp.Page.captureScreenshot({ format: 'png' });
    mkdirSync(args.artifacts, { recursive: true });
    writeFileSync(path.join(args.artifacts, 'inspector.png'), Buffer.from(data, 'base64'));
  });

  await t.test('says why ferrox answered a request itself', async () => {
    const before = received.length;
    assert.equal((await send('GET', '/private', { auth: false })).status, 401);
    await pageUntil(`${rowsText}[0]?.includes('/private')`, 'the 401 row');
    await click('#rows tr');
    await pageUntil(`document.querySelector('#request-line').textContent === 'GET /private'`, 'the 401 detail');
    assert.match(await evaluate(`document.querySelector('#answer-line').textContent`),
      /^401 \(answered by ferrox: the request lacked the tunnel's credentials\) · /);
    assert.equal(received.length, before);
  });

  await t.test('says where a decompressed body was cut', async () => {
    const big = await send('GET', '/big.txt', { headers: { 'Accept-Encoding': 'gzip' } });
    assert.equal(big.status, 200);
    await pageUntil(`${rowsText}[0]?.includes('/big.txt')`, 'the gzip row');
    await click('#rows tr');
    await pageUntil(`document.querySelector('#request-line').textContent === 'GET /big.txt'`, 'the gzip detail');
    const notes = await evaluate(`[...document.querySelectorAll('#answer-body p.meta')].map((p) => p.textContent)`);
    assert.deepEqual(notes.slice(1), [
      'Shown decompressed (gzip).',
      'Only the first 2.0 MiB of the decompressed body are shown.',
    ]);
    assert.equal(await evaluate(`document.querySelector('#answer-body pre').textContent.length`), 2 << 20);
  });

  await t.test('replays a compressed request body as the text it shows', async () => {
    const text = '{"zipped":true}';
    const headers = { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' };
    assert.equal((await send('POST', '/api/zipped', { body: zlib.gzipSync(text), headers })).status, 200);
    await pageUntil(`${rowsText}[0]?.includes('/api/zipped')`, 'the compressed row');
    await click('#rows tr');
    await pageUntil(`document.querySelector('#request-line').textContent === 'POST /api/zipped'`, 'its detail');
    await click('#edit');
    await pageUntil(`!document.querySelector('#editor').hidden`, 'the editor');
    assert.equal(await evaluate(`document.querySelector('#edit-body').value`), text);
    assert.doesNotMatch(await evaluate(`document.querySelector('#edit-headers').value`), /content-encoding/i);
    const before = received.length;
    await click('#send');
    await until(() => received.length > before, 10000, 'the replay at the local server');
    const got = received[received.length - 1];
    assert.equal(got.body, text);
    assert.equal(got.headers['content-encoding'], undefined);
  });
});

// A browser speed test against a real node: headless Chromium loads our own test page from one
// loopback origin and runs cross-origin XMLHttpRequest downloads and uploads against the node on
// another, including the CORS preflight of the uploads and two transfers broken off midway.
//
//   VORN_NODE_BINARY=build/asan/src/main/vorn-node node --test tests/browser/speedtest.test.mjs
//
// Chromium is Debian's /usr/bin/chromium (VORN_CHROMIUM overrides it); playwright-core only
// drives it and never downloads a browser of its own.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.join(here, 'page');
const MiB = 1 << 20;

// The whole file must finish well inside the ctest time-out of 180 s; a watchdog ends the run
// (and everything it started) if something hangs in a way that no other time-out catches.
const overallLimitMs = 115_000;
const nodeStartLimitMs = 20_000;
const pageLimitMs = 80_000;

const nodeBinary = process.env.VORN_NODE_BINARY;
const chromiumPath = process.env.VORN_CHROMIUM || '/usr/bin/chromium';
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let node = null; // { child, port, base, log: () => string }
let pageServer = null;
let pageOrigin = null;
let context = null;
let userDataDir = null;
let nodeCwd = null;
let pageResults = null;
const consoleLines = [];

function removeTempDirs() {
  for (const dir of [userDataDir, nodeCwd]) {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
}

function stopNode() {
  if (node && node.child.exitCode === null && node.child.signalCode === null) {
    try {
      process.kill(node.child.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

// Last line of defence: whatever happens to this process, the node it started goes with it.
process.on('exit', () => {
  stopNode();
  removeTempDirs();
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(1));
}
const watchdog = setTimeout(() => {
  console.error(`browser speed test: over ${overallLimitMs} ms, stopping`);
  if (node) console.error(`the node's log:\n${node.log()}`);
  if (consoleLines.length) console.error(`the page's console:\n${consoleLines.join('\n')}`);
  stopNode();
  if (context) context.close().catch(() => {});
  process.exit(1);
}, overallLimitMs);
watchdog.unref();

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A plain HTTP exchange from Node.js itself, body read whole; used to see that the node is up
// and to check what it answers outside the browser.
function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, timeout: 10_000, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Starts the node on a free loopback port, in an empty working directory so that no stray
// environment file changes its settings, and waits until it answers. A port taken by someone
// else between the probe and the node's bind makes the node exit; then another port is tried.
async function startNode() {
  nodeCwd = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-browser-node-'));
  for (let attempt = 1; attempt <= 3; attempt++) {
    const port = await freePort();
    const env = {
      PATH: process.env.PATH,
      PORT: String(port),
      INTERFACE: '127.0.0.1',
      DEBUG: 'true',
    };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    const child = spawn(nodeBinary, [], { cwd: nodeCwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { stderr += d; });
    const started = { child, port, base: `http://127.0.0.1:${port}`, log: () => stderr };
    node = started;

    const deadline = Date.now() + nodeStartLimitMs;
    while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
      try {
        const res = await request('GET', `${started.base}/download?ckSize=1`);
        if (res.status === 200) return started;
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    stopNode();
    if (child.exitCode === null && child.signalCode === null) await once(child, 'exit');
    if (Date.now() >= deadline) {
      throw new Error(`node did not answer within ${nodeStartLimitMs} ms; its log:\n${stderr}`);
    }
    console.error(`node exited on port ${port} (attempt ${attempt}); its log:\n${stderr}`);
  }
  throw new Error('node did not start on any of three ports');
}

// Serves the test page from a second loopback origin: the page and the node differ in port,
// so the browser treats every transfer to the node as cross-origin.
function startPageServer() {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  const files = new Map();
  for (const name of fs.readdirSync(pageDir)) {
    const type = types[path.extname(name)];
    if (type) files.set(`/${name}`, { type, body: fs.readFileSync(path.join(pageDir, name)) });
  }
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://page.invalid');
    const file = files.get(pathname === '/' ? '/index.html' : pathname);
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(200, { 'Content-Type': file.type, 'Cache-Control': 'no-store' });
    res.end(file.body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function launchChromium() {
  // Imported here so that a missing node_modules fails this test with a clear message.
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (err) {
    throw new Error(
      `playwright-core is not installed; run tests/browser/setup.sh (${err.message})`);
  }
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-browser-profile-'));
  // A persistent context is how playwright takes a user data directory of our choosing: a new,
  // empty one for each run.
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    timeout: 30_000,
  });
}

function accessLines(log) {
  // Access lines: "<date> <time> <client address> <method> <target>".
  return log.split('\n').map((line) => line.split(' ')).filter((f) => f.length >= 5)
    .map((f) => ({ method: f[3], target: f.slice(4).join(' ') }));
}

before(async () => {
  assert.ok(nodeBinary, 'VORN_NODE_BINARY must name the vorn-node binary');
  assert.ok(fs.existsSync(nodeBinary), `no node binary at ${nodeBinary}`);
  assert.ok(fs.existsSync(chromiumPath),
    `no Chromium at ${chromiumPath} (Debian package chromium)`);
  node = await startNode();
  pageServer = await startPageServer();
  pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;
  context = await launchChromium();
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (pageServer) pageServer.close();
  if (node) {
    const { child } = node;
    if (child.exitCode === null && child.signalCode === null) {
      process.kill(child.pid, 'SIGTERM');
      const exited = once(child, 'exit');
      const killed = sleep(5000).then(() => stopNode());
      await Promise.race([exited, killed]);
    }
  }
  removeTempDirs();
  clearTimeout(watchdog);
});

test('the page runs its downloads and uploads against the node of another origin', async (ctx) => {
  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  const url = `${pageOrigin}/index.html?node=${encodeURIComponent(node.base)}`;
  await page.goto(url, { timeout: 15_000 });
  await page.waitForFunction(() => window.__results && window.__results.done, null, {
    timeout: pageLimitMs,
    polling: 200,
  });
  pageResults = await page.evaluate(() => window.__results);
  await page.close();
  for (const r of pageResults.transfers) {
    const stopped = r.abortRequested ? `, stopped after ${r.loadedAtAbort} bytes` : '';
    ctx.diagnostic(
      `${r.name}: ${r.outcome} ${r.status}, ${r.loaded} of ${r.bytes} bytes${stopped}, ${r.ms} ms`);
  }

  const describe = () => `transfers:\n${JSON.stringify(pageResults.transfers, null, 1)}\n` +
    `console:\n${consoleLines.join('\n')}`;
  assert.equal(pageResults.failure, null, describe());

  const byName = new Map(pageResults.transfers.map((t) => [t.name, t]));
  const completed = pageResults.transfers.filter((t) => !t.name.startsWith('abort-'));
  assert.equal(completed.length, 12, describe());
  for (const t of completed) {
    // An 'error' outcome with status 0 is how a CORS refusal shows in a page.
    assert.equal(t.outcome, 'load', `${t.name} ended with '${t.outcome}'\n${describe()}`);
    assert.equal(t.status, 200, `${t.name}: status\n${describe()}`);
    assert.equal(t.loaded, t.bytes, `${t.name}: byte count\n${describe()}`);
    if (t.kind === 'download') {
      assert.equal(t.allZero, true, `${t.name}: body is not all zero bytes`);
      assert.equal(t.contentType, 'application/octet-stream', `${t.name}: Content-Type`);
    }
  }

  for (const name of ['abort-download-64', 'abort-upload-128-blob']) {
    const t = byName.get(name);
    assert.ok(t, `${name} missing\n${describe()}`);
    assert.equal(t.abortRequested, true,
      `${name} finished before it could be stopped\n${describe()}`);
    assert.equal(t.outcome, 'abort', `${name} ended with '${t.outcome}'\n${describe()}`);
    assert.ok(t.loadedAtAbort > 0 && t.loadedAtAbort < t.bytes, `${name}: not stopped midway`);
  }

  const refusals = consoleLines.filter((l) => /CORS|Access-Control|blocked/i.test(l));
  assert.deepEqual(refusals, [], 'the browser reported a cross-origin refusal');
});

test('every upload was preceded by a CORS preflight, as the access log shows', () => {
  assert.ok(pageResults, 'the page did not run');
  const lines = accessLines(node.log());
  for (const [name, marker] of Object.entries(pageResults.markers)) {
    const target = `/upload?cors&r=${marker}`;
    const options = lines.findIndex((l) => l.method === 'OPTIONS' && l.target === target);
    const post = lines.findIndex((l) => l.method === 'POST' && l.target === target);
    assert.ok(options >= 0, `${name}: no OPTIONS ${target} in the node's log`);
    assert.ok(post >= 0, `${name}: no POST ${target} in the node's log`);
    assert.ok(options < post, `${name}: the POST came before its preflight`);
  }
  const downloads = lines.filter(
    (l) => l.method === 'GET' && l.target.startsWith('/download?cors&ckSize='));
  // Seven downloads from the page, each sent exactly once: a retry would show here.
  assert.equal(downloads.length, 7, node.log());
  // A GET without request headers of its own is a simple request and needs no preflight.
  assert.ok(!lines.some((l) => l.method === 'OPTIONS' && l.target.startsWith('/download')),
    node.log());
});

test('the node answers after the broken-off transfers, with no sanitizer report', async () => {
  assert.equal(node.child.exitCode, null, `the node exited:\n${node.log()}`);
  assert.equal(node.child.signalCode, null, `the node was killed:\n${node.log()}`);

  const dl = await request('GET', `${node.base}/download?cors&ckSize=2`);
  assert.equal(dl.status, 200);
  assert.equal(dl.body.length, 2 * MiB);
  assert.ok(dl.body.every((b) => b === 0));
  assert.equal(dl.headers['access-control-allow-origin'], '*');

  const pre = await request('OPTIONS', `${node.base}/upload?cors&r=direct`);
  assert.equal(pre.status, 200);
  assert.equal(pre.headers['access-control-allow-origin'], '*');
  assert.equal(pre.headers['access-control-allow-methods'], 'GET, POST');
  assert.equal(pre.headers['access-control-allow-headers'], 'Content-Encoding, Content-Type');

  const up = await request('POST', `${node.base}/upload?cors&r=direct`, Buffer.alloc(3 * MiB, 7));
  assert.equal(up.status, 200);
  assert.equal(up.body.length, 0);

  const log = node.log();
  for (const sign of ['AddressSanitizer', 'LeakSanitizer', 'ThreadSanitizer', 'runtime error:']) {
    assert.ok(!log.includes(sign), `the node's log holds a sanitizer report:\n${log}`);
  }
});

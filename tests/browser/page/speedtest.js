'use strict';
// The browser side of the speed-test check. It does what browser speed-test clients do against
// a node of another origin: XMLHttpRequest downloads of "/download?cors&ckSize=N" read as an
// ArrayBuffer, and uploads of binary bodies to "/upload?cors&r=MARKER" with the Content-Type
// application/octet-stream, which is not one a simple request may carry, so that the browser
// sends an OPTIONS preflight first. Two transfers are broken off midway, as a client does when
// the user stops a test. The outcome of every transfer goes to window.__results, which the
// driving test reads once window.__results.done is true.

(function () {
  const MiB = 1 << 20;
  // Nothing should take this long over loopback; it only keeps a broken node from hanging the page.
  const transferTimeoutMs = 45000;

  const query = new URLSearchParams(location.search);
  const node = query.get('node');
  const runId = query.get('run') || Math.random().toString(36).slice(2, 10);

  const results = { node, runId, transfers: [], markers: {}, done: false, failure: null };
  window.__results = results;

  function show(r) {
    const row = document.createElement('tr');
    for (const text of [r.name, r.outcome, String(r.status), String(r.loaded), String(r.ms)]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.appendChild(cell);
    }
    document.getElementById('rows').appendChild(row);
  }

  function allZero(buffer) {
    // The download body is zero bytes only; a 32-bit view checks four at a time.
    const words = new Uint32Array(buffer, 0, buffer.byteLength >>> 2);
    for (let i = 0; i < words.length; i++) {
      if (words[i] !== 0) return false;
    }
    const tail = new Uint8Array(buffer, words.length << 2);
    return tail.every((b) => b === 0);
  }

  // One XMLHttpRequest, settled on its loadend event whatever the outcome. The record keeps the
  // outcome event ('load', 'error', 'abort' or 'timeout'), so the test can tell a CORS refusal
  // (an 'error' with status 0) from a transfer that was cut short on purpose.
  function transfer({ name, kind, method, url, body, contentType, bytes, abortMidway }) {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      const r = {
        name, kind, url, bytes, status: 0, outcome: null, loaded: 0, progressEvents: 0,
        abortRequested: false, loadedAtAbort: null, allZero: null, contentType: null, ms: 0,
      };
      const started = performance.now();
      const progressTarget = kind === 'upload' ? xhr.upload : xhr;

      progressTarget.addEventListener('progress', (e) => {
        r.progressEvents++;
        if (abortMidway && !r.abortRequested && e.loaded > 0 && e.loaded < bytes) {
          r.abortRequested = true;
          r.loadedAtAbort = e.loaded;
          xhr.abort();
        }
      });
      if (kind === 'upload') {
        // The browser's own count of body bytes sent, reported when the body has gone out.
        xhr.upload.addEventListener('load', (e) => { r.loaded = e.loaded; });
      }
      for (const type of ['load', 'error', 'abort', 'timeout']) {
        xhr.addEventListener(type, () => { if (r.outcome === null) r.outcome = type; });
      }
      xhr.addEventListener('loadend', () => {
        r.ms = Math.round(performance.now() - started);
        r.status = xhr.status;
        if (kind === 'download' && r.outcome === 'load' && xhr.response instanceof ArrayBuffer) {
          r.loaded = xhr.response.byteLength;
          r.allZero = allZero(xhr.response);
        }
        if (r.outcome === 'load') r.contentType = xhr.getResponseHeader('Content-Type');
        results.transfers.push(r);
        show(r);
        resolve(r);
      });

      xhr.open(method, url, true);
      xhr.timeout = transferTimeoutMs;
      if (kind === 'download') xhr.responseType = 'arraybuffer';
      if (contentType) xhr.setRequestHeader('Content-Type', contentType);
      xhr.send(body === undefined ? null : body);
    });
  }

  function download(name, chunks, abortMidway = false) {
    return transfer({
      name, kind: 'download', method: 'GET', bytes: chunks * MiB, abortMidway,
      url: `${node}/download?cors&ckSize=${chunks}`,
    });
  }

  // A body that starts with a line naming its marker, so the node finds the marker in the
  // body's head, followed by a byte pattern up to the wanted size. The pattern is written once
  // and then doubled with copyWithin, which keeps large bodies quick to build.
  function uploadBody(marker, size) {
    const bytes = new Uint8Array(size);
    const first = Math.min(size, 256);
    for (let i = 0; i < first; i++) bytes[i] = i;
    for (let filled = first; filled < size; filled *= 2) bytes.copyWithin(filled, 0, filled);
    bytes.set(new TextEncoder().encode(`vorn-browser-test;${marker};`).subarray(0, size));
    return bytes;
  }

  function upload(name, size, asBlob, abortMidway = false) {
    const marker = `vb${runId}${name.replace(/[^a-z0-9]/gi, '')}`;
    results.markers[name] = marker;
    const bytes = uploadBody(marker, size);
    return transfer({
      name, kind: 'upload', method: 'POST', bytes: size, abortMidway,
      url: `${node}/upload?cors&r=${encodeURIComponent(marker)}`,
      body: asBlob ? new Blob([bytes]) : bytes.buffer,
      contentType: 'application/octet-stream',
    });
  }

  async function run() {
    // One stream at a time first, then several at once as multi-stream speed tests do.
    // Chromium sends an ArrayBuffer body far more slowly than a Blob (about 1.5 MB/s here,
    // whatever the server) and reports its upload progress only once, at the end; so the
    // ArrayBuffer bodies stay small, and the upload that is stopped midway is a Blob.
    await download('download-8', 8);
    await download('download-32', 32);
    await upload('upload-4-arraybuffer', 4 * MiB, false);
    await upload('upload-4-blob', 4 * MiB, true);
    await Promise.all([1, 2, 3].map((i) => download(`parallel-download-${i}`, 8)));
    await Promise.all([1, 2, 3].map((i) => upload(`parallel-upload-${i}`, 4 * MiB, true)));

    // Stopped tests: the node sees the connection go away in the middle of a body.
    await download('abort-download-64', 64, true);
    await upload('abort-upload-128-blob', 128 * MiB, true, true);

    // The node must still serve this page after the broken-off transfers.
    await download('after-abort-download-4', 4);
    await upload('after-abort-upload-1', MiB, false);
  }

  run().then(
    () => { document.getElementById('status').textContent = 'done'; },
    (err) => {
      results.failure = String(err && err.stack ? err.stack : err);
      document.getElementById('status').textContent = `failed: ${results.failure}`;
    },
  ).finally(() => { results.done = true; });
})();

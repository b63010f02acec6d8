// The viewer: opens a page (file picker, drop, or ?file= streamed), lays it
// out at a zoom, and asks the worker for the visible part only, at the
// screen's own pixels. Everything is measured in device pixels: the canvas's
// backing store is the viewport at devicePixelRatio, and the page's whole
// output at zoom z is round(width * z) x round(height * z) of them.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const viewport = $('viewport');
  const canvas = $('canvas');
  const ctx = canvas.getContext('2d', { alpha: false });

  const ZOOM_STEP = 1.25;
  const MAX_ZOOM = 8; // device pixels per page pixel
  const MAX_SIDE = 65535; // the library's largest image side
  const MARGIN = 12; // CSS pixels around a fitted page
  const DESK = '#4b4f55';

  // ---- The worker

  const worker = new Worker('worker.js');
  let nextId = 1;
  const waiting = new Map();
  worker.onmessage = (event) => {
    const reply = event.data;
    const entry = waiting.get(reply.id);
    if (!entry) return;
    waiting.delete(reply.id);
    if (reply.error) entry.reject(reply.error);
    else entry.resolve(reply);
  };
  worker.onerror = (event) => {
    showError('The decoder could not start', event.message || 'yalo.js or yalo.wasm is missing: run web/build.sh');
  };
  function call(op, fields = {}, transfer = []) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      worker.postMessage({ id, op, ...fields }, transfer);
    });
  }

  // ---- State

  const view = {
    dpr: 1,
    cw: 1, ch: 1, // canvas, device pixels
    z: 1, // device pixels per page pixel
    ox: 0, oy: 0, // the page's top-left corner on the canvas
    fit: 'page', // 'page', 'width' or null: kept through resizes
    mode: 'page',
  };
  let doc = null; // { name, size, info, description }
  let generation = 0; // bumped whenever the page's content changes
  let cached = null; // the last rendering: { key, request, at, image, bitmap }
  let rendering = false;
  let loadToken = 0;
  const stats = {
    renders: 0, lastRequest: null, lastDraw: null, lastRenderMs: 0,
    contentAt: 0, firstPaintMs: null, firstPaintChunks: 0, error: null,
  };

  // ---- Layout

  function pageSize(z = view.z) {
    return {
      W: Math.max(1, Math.round(doc.info.width * z)),
      H: Math.max(1, Math.round(doc.info.height * z)),
    };
  }

  function zoomBounds() {
    const side = Math.max(doc.info.width, doc.info.height);
    return { min: Math.min(1, 48 / side), max: Math.min(MAX_ZOOM, MAX_SIDE / side) };
  }

  function clampZoom(z) {
    const b = zoomBounds();
    return Math.min(b.max, Math.max(b.min, z));
  }

  // A page smaller than the canvas is centred; a larger one may be moved
  // until its edge meets the canvas's.
  function clampOffsets() {
    const { W, H } = pageSize();
    const m = Math.round(MARGIN * view.dpr);
    const place = (o, page, room) =>
      page + 2 * m <= room ? Math.floor((room - page) / 2) : Math.round(Math.min(m, Math.max(room - page - m, o)));
    view.ox = place(view.ox, W, view.cw);
    view.oy = place(view.oy, H, view.ch);
  }

  function applyFit() {
    if (!doc || !view.fit) return;
    const m = 2 * MARGIN * view.dpr;
    const zw = (view.cw - m) / doc.info.width;
    const zp = Math.min(zw, (view.ch - m) / doc.info.height);
    view.z = clampZoom(view.fit === 'width' ? zw : zp);
    view.ox = 0;
    view.oy = Math.round(MARGIN * view.dpr);
    clampOffsets();
  }

  // Zooms to z keeping the page point under (px, py) where it is.
  function zoomAt(z, px = view.cw / 2, py = view.ch / 2) {
    if (!doc) return;
    const { W, H } = pageSize();
    const u = (px - view.ox) / W, v = (py - view.oy) / H;
    view.z = clampZoom(z);
    view.fit = null;
    const s = pageSize();
    view.ox = Math.round(px - u * s.W);
    view.oy = Math.round(py - v * s.H);
    clampOffsets();
    update();
  }

  function panBy(dx, dy) {
    if (!doc) return;
    view.ox = Math.round(view.ox + dx);
    view.oy = Math.round(view.oy + dy);
    view.fit = null;
    clampOffsets();
    update();
  }

  function setFit(fit) {
    if (!doc) return;
    view.fit = fit;
    applyFit();
    update();
  }

  // The request for what is visible now: the whole output at the zoom's size,
  // and the part of it on the canvas.
  function visibleRequest() {
    const { W, H } = pageSize();
    const x0 = Math.max(0, -view.ox), y0 = Math.max(0, -view.oy);
    const x1 = Math.min(W, view.cw - view.ox), y1 = Math.min(H, view.ch - view.oy);
    if (x1 <= x0 || y1 <= y0) return null;
    return {
      request: { mode: view.mode, width: W, height: H, segment: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 } },
      at: { x: view.ox + x0, y: view.oy + y0 },
    };
  }

  const keyOf = (r) => `${generation}|${r.mode}|${r.width}x${r.height}|${r.segment.x},${r.segment.y},${r.segment.width},${r.segment.height}`;

  // ---- Drawing

  // What is on the canvas now: the last rendering exactly where it belongs
  // when it is the view's, or stretched to the view until the new one comes.
  function paint() {
    ctx.fillStyle = DESK;
    ctx.fillRect(0, 0, view.cw, view.ch);
    if (!doc) return;
    const { W, H } = pageSize();
    ctx.fillStyle = 'rgba(0,0,0,0.35)';
    const sh = Math.max(1, Math.round(3 * view.dpr));
    ctx.fillRect(view.ox + sh, view.oy + sh, W, H);
    ctx.fillStyle = '#fff';
    ctx.fillRect(view.ox, view.oy, W, H);
    if (!cached || !cached.image) return;
    const now = visibleRequest();
    if (now && cached.key === keyOf(now.request)) {
      ctx.putImageData(cached.image, now.at.x, now.at.y);
      stats.lastDraw = { x: now.at.x, y: now.at.y, width: cached.image.width, height: cached.image.height };
      return;
    }
    // The old rendering's part of the page, in the page's own pixels, at the
    // current zoom.
    const r = cached.request, kx = W / r.width, ky = H / r.height;
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'low';
    ctx.drawImage(cached.bitmap, view.ox + r.segment.x * kx, view.oy + r.segment.y * ky,
      r.segment.width * kx, r.segment.height * ky);
  }

  let frame = 0;
  function update() {
    if (!frame) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        paint();
        showZoom();
        render();
      });
    }
  }

  // One rendering at a time; when it comes back the view may have moved on,
  // and the next one is asked for the view as it is then.
  async function render() {
    if (rendering || !doc || !doc.ready) return;
    const want = visibleRequest();
    if (!want) return;
    const key = keyOf(want.request);
    if (cached && cached.key === key) return;
    rendering = true;
    const token = loadToken;
    const contentAt = stats.contentAt;
    try {
      const reply = await call('render', { request: want.request });
      if (token !== loadToken) return;
      const { width, height, data } = reply.image;
      const image = new ImageData(data, width, height);
      const bitmap = document.createElement('canvas');
      bitmap.width = width;
      bitmap.height = height;
      bitmap.getContext('2d').putImageData(image, 0, 0);
      cached = { key, request: want.request, image, bitmap };
      // A view that failed to render is forgotten once another one renders.
      if (stats.error && stats.error.rendering) hideError();
      stats.renders++;
      stats.lastRequest = want.request;
      stats.lastRenderMs = reply.ms;
      paint();
      if (stats.firstPaintMs === null) {
        stats.firstPaintMs = performance.now() - contentAt;
        stats.firstPaintChunks = doc.info.chunks;
      }
      setStatus();
    } catch (e) {
      if (token !== loadToken) return;
      if (e.status === 7) { // nothing to show: this page lacks the layer, or it has not come yet
        setStatus(doc.info.complete ? `Nothing to show in the ${view.mode} layer` : 'Loading…');
      } else {
        showError('The page could not be rendered', e);
        stats.error.rendering = true;
      }
      stats.lastRequest = want.request;
      // Not asked again for the same view.
      cached = { key, request: want.request, image: null, bitmap: null };
    } finally {
      rendering = false;
    }
    if (token === loadToken) {
      const now = visibleRequest();
      if (now && (!cached || cached.key !== keyOf(now.request))) render();
    }
  }

  // ---- Page information

  const KIND = { bilevel: 'Bilevel page', photo: 'Photo', compound: 'Compound page', malformed: 'Malformed page', none: '–' };

  function showZoom() {
    $('zoom-label').textContent = doc ? `${(view.z * 100).toFixed(view.z < 0.1 ? 1 : 0)}%` : '–';
    if (doc) {
      const { W, H } = pageSize();
      $('info-view').textContent = `${W} × ${H} px${view.dpr !== 1 ? `, device pixels at ×${view.dpr}` : ''}`;
    }
  }

  function bytesText(n) {
    return n >= 1 << 20 ? `${(n / (1 << 20)).toFixed(1)} MiB` : n >= 1024 ? `${(n / 1024).toFixed(1)} KiB` : `${n} bytes`;
  }

  function showInfo() {
    const i = doc && doc.info;
    $('info-file').textContent = doc ? `${doc.name} (${bytesText(doc.size)})` : '–';
    $('info-kind').textContent = i ? KIND[i.kind] || i.kind : '–';
    $('info-size').textContent = i ? `${i.width} × ${i.height} px, ${(i.width / i.dpi * 25.4).toFixed(0)} × ${(i.height / i.dpi * 25.4).toFixed(0)} mm` : '–';
    $('info-dpi').textContent = i ? `${i.dpi} dpi` : '–';
    $('info-layers').textContent = i ? (i.layers.length ? i.layers.join(', ') : 'none') : '–';
    $('info-chunks').textContent = i ? `${i.chunks}${i.complete ? '' : ' so far'}` : '–';
    $('info-memory').textContent = i ? bytesText(i.memory) : '–';
    $('description').textContent = doc ? doc.description : '';
    const has = new Set(i ? i.layers : []);
    for (const input of document.querySelectorAll('input[name=mode]')) {
      input.disabled = !i || (input.value !== 'page' && !has.has(input.value));
    }
  }

  function setStatus(text) {
    if (text === undefined) {
      if (!doc) text = '';
      else if (!doc.info.complete) text = `Loading… ${doc.info.chunks} chunks`;
      else text = `${doc.info.width} × ${doc.info.height}, ${doc.info.dpi} dpi · rendered in ${stats.lastRenderMs.toFixed(0)} ms`;
    }
    $('status').textContent = text;
  }

  function showError(title, e) {
    const text = typeof e === 'string' ? e : [e.message, e.location].filter(Boolean).join('\n');
    stats.error = { title, status: e.status, statusName: e.statusName, message: e.message || String(e), location: e.location || '' };
    $('message-title').textContent = title;
    $('message-text').textContent = text;
    $('message').hidden = false;
    $('welcome').hidden = true;
  }

  function hideError() {
    stats.error = null;
    $('message').hidden = true;
  }

  // ---- Opening

  function reset(name, size) {
    loadToken++;
    doc = null;
    cached = null;
    generation++;
    stats.firstPaintMs = null;
    stats.lastRequest = null;
    stats.lastDraw = null;
    hideError();
    $('welcome').hidden = true;
    view.fit = 'page';
    showInfo();
    setStatus(`Opening ${name}…`);
    paint();
    return { token: loadToken, name, size };
  }

  // The worker's word on the page: set up the first time it can be shown,
  // redrawn when new chunks have come.
  function pageArrived(load, state, postedAt) {
    if (load.token !== loadToken || !state.ready) return;
    const first = !doc;
    const changed = first || state.info.chunks !== doc.info.chunks || state.info.complete !== doc.info.complete;
    doc = { name: load.name, size: load.size, info: state.info, description: state.description, ready: true };
    if (first) {
      if (!state.info.width || !state.info.height) {
        showError('Nothing to show', 'The file holds no page information');
        doc = null;
        return;
      }
      view.fit = 'page';
      applyFit();
    }
    if (changed) {
      generation++;
      // When the bytes that made this content were handed to the worker.
      stats.contentAt = postedAt;
    }
    showInfo();
    setStatus();
    update();
  }

  async function openBytes(name, buffer) {
    const load = reset(name, buffer.byteLength);
    const postedAt = performance.now();
    try {
      const state = await call('open', { bytes: buffer }, [buffer]);
      pageArrived(load, state, postedAt);
    } catch (e) {
      if (load.token === loadToken) {
        showError(`${name} could not be opened`, e);
        setStatus('');
      }
    }
  }

  async function openFile(file) {
    if (!file) return;
    try {
      openBytes(file.name, await file.arrayBuffer());
    } catch (e) {
      showError(`${file.name} could not be read`, String(e));
    }
  }

  // Streams a file from a URL: each piece goes to the worker as it arrives,
  // and the page is redrawn whenever a new chunk is complete.
  async function openUrl(url) {
    const name = decodeURIComponent(url.split('/').pop().split('?')[0]) || url;
    const load = reset(name, 0);
    let response;
    try {
      response = await fetch(url);
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    } catch (e) {
      showError(`${name} could not be loaded`, String(e.message || e));
      setStatus('');
      return;
    }
    const total = Number(response.headers.get('Content-Length')) || 0;
    let received = 0;
    let first = true;
    let failed = false;
    const fed = [];
    const feed = (bytes) => {
      const buffer = bytes.buffer.byteLength === bytes.byteLength ? bytes.buffer : bytes.slice().buffer;
      const postedAt = performance.now();
      const p = call('feed', { bytes: buffer, first }, [buffer]).then((state) => {
        load.size = received;
        pageArrived(load, state, postedAt);
      }, (e) => {
        if (load.token !== loadToken || failed) return;
        failed = true;
        showError(`${name} is damaged`, e);
        setStatus('');
      });
      first = false;
      fed.push(p);
      return p;
    };
    try {
      if (!response.body) {
        const all = new Uint8Array(await response.arrayBuffer());
        received = all.length;
        feed(all);
      } else {
        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          if (load.token !== loadToken || failed) {
            reader.cancel();
            return;
          }
          received += value.byteLength;
          if (!doc) setStatus(`Loading… ${bytesText(received)}${total ? ` of ${bytesText(total)}` : ''}`);
          feed(value);
        }
      }
    } catch (e) {
      if (load.token === loadToken) showError(`${name} could not be loaded`, String(e.message || e));
      return;
    }
    await Promise.all(fed);
    if (load.token !== loadToken || failed) return;
    load.size = received;
    try {
      const postedAt = performance.now();
      const state = await call('finish');
      pageArrived(load, state, postedAt);
    } catch (e) {
      if (load.token === loadToken) {
        showError(`${name} is damaged`, e);
        setStatus('');
      }
    }
  }

  // ---- Sizing: the backing store follows the viewport in device pixels.

  function resize(deviceWidth, deviceHeight) {
    view.dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, deviceWidth), h = Math.max(1, deviceHeight);
    if (w === view.cw && h === view.ch && canvas.width === w) return;
    view.cw = canvas.width = w;
    view.ch = canvas.height = h;
    if (doc) {
      if (view.fit) applyFit();
      else clampOffsets();
    }
    paint();
    update();
  }

  const observer = new ResizeObserver((entries) => {
    const e = entries[entries.length - 1];
    const box = e.devicePixelContentBoxSize && e.devicePixelContentBoxSize[0];
    const dpr = window.devicePixelRatio || 1;
    if (box) resize(box.inlineSize, box.blockSize);
    else resize(Math.round(e.contentRect.width * dpr), Math.round(e.contentRect.height * dpr));
  });
  try {
    observer.observe(viewport, { box: 'device-pixel-content-box' });
  } catch (_) {
    observer.observe(viewport);
  }

  // ---- Input

  const devicePoint = (e) => {
    const r = canvas.getBoundingClientRect();
    return { x: (e.clientX - r.left) * view.dpr, y: (e.clientY - r.top) * view.dpr };
  };

  viewport.addEventListener('wheel', (e) => {
    if (!doc) return;
    e.preventDefault();
    const lines = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
    // Pinches on a touchpad come as wheel events with ctrlKey, in finer steps.
    const k = e.ctrlKey ? 0.01 : 0.0015;
    const p = devicePoint(e);
    zoomAt(view.z * Math.exp(-e.deltaY * lines * k), p.x, p.y);
  }, { passive: false });

  // Drag to pan with one pointer, pinch with two.
  const pointers = new Map();
  let gesture = null;
  function gestureOf() {
    const pts = [...pointers.values()];
    if (pts.length === 1) return { x: pts[0].x, y: pts[0].y, d: 0 };
    const [a, b] = pts;
    return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2, d: Math.hypot(a.x - b.x, a.y - b.y) };
  }
  viewport.addEventListener('pointerdown', (e) => {
    if (!doc || e.button > 0) return;
    viewport.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, devicePoint(e));
    gesture = gestureOf();
    viewport.classList.add('dragging');
    viewport.focus({ preventScroll: true });
  });
  viewport.addEventListener('pointermove', (e) => {
    if (!pointers.has(e.pointerId)) return;
    pointers.set(e.pointerId, devicePoint(e));
    const g = gestureOf();
    if (pointers.size >= 2 && gesture.d > 0 && g.d > 0) {
      const z = view.z;
      zoomAt(z * g.d / gesture.d, gesture.x, gesture.y);
    }
    panBy(g.x - gesture.x, g.y - gesture.y);
    gesture = g;
  });
  const pointerUp = (e) => {
    pointers.delete(e.pointerId);
    gesture = pointers.size ? gestureOf() : null;
    if (!pointers.size) viewport.classList.remove('dragging');
  };
  viewport.addEventListener('pointerup', pointerUp);
  viewport.addEventListener('pointercancel', pointerUp);

  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type !== 'radio') return;
    if (e.ctrlKey || e.metaKey || e.altKey) {
      if (e.key.toLowerCase() === 'o') { e.preventDefault(); $('file').click(); }
      return;
    }
    const step = 48 * view.dpr;
    const actions = {
      '+': () => zoomAt(view.z * ZOOM_STEP), '=': () => zoomAt(view.z * ZOOM_STEP),
      '-': () => zoomAt(view.z / ZOOM_STEP), '_': () => zoomAt(view.z / ZOOM_STEP),
      '0': () => setFit('page'), 'w': () => setFit('width'), '1': () => zoomAt(1),
      'ArrowLeft': () => panBy(step, 0), 'ArrowRight': () => panBy(-step, 0),
      'ArrowUp': () => panBy(0, step), 'ArrowDown': () => panBy(0, -step),
      'PageUp': () => panBy(0, view.ch * 0.9), 'PageDown': () => panBy(0, -view.ch * 0.9),
      'i': () => toggleInfo(), 'o': () => $('file').click(),
    };
    const act = actions[e.key];
    if (act) {
      e.preventDefault();
      act();
    }
  });

  $('open').onclick = () => $('file').click();
  $('file').onchange = (e) => {
    openFile(e.target.files[0]);
    e.target.value = '';
  };
  $('zoom-in').onclick = () => zoomAt(view.z * ZOOM_STEP);
  $('zoom-out').onclick = () => zoomAt(view.z / ZOOM_STEP);
  $('fit-width').onclick = () => setFit('width');
  $('fit-page').onclick = () => setFit('page');
  $('actual-size').onclick = () => zoomAt(1);
  for (const input of document.querySelectorAll('input[name=mode]')) {
    input.onchange = () => setMode(input.value);
  }
  function setMode(mode) {
    view.mode = mode;
    const input = document.querySelector(`input[name=mode][value=${mode}]`);
    if (input) input.checked = true;
    update();
  }
  function toggleInfo() {
    const panel = $('info');
    panel.hidden = !panel.hidden;
    $('info-toggle').setAttribute('aria-pressed', String(!panel.hidden));
  }
  $('info-toggle').onclick = toggleInfo;

  // Dropping a file anywhere on the window.
  let dragDepth = 0;
  window.addEventListener('dragenter', (e) => {
    if (![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    dragDepth++;
    $('drop').hidden = false;
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('dragleave', () => {
    if (--dragDepth <= 0) { dragDepth = 0; $('drop').hidden = true; }
  });
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    dragDepth = 0;
    $('drop').hidden = true;
    openFile(e.dataTransfer.files[0]);
  });

  // ---- For tests and scripts

  window.yaloViewer = {
    get state() {
      return {
        loaded: !!doc, name: doc && doc.name, info: doc && doc.info, description: doc && doc.description,
        ready: !!doc && !rendering && !frame && !!cached && (() => {
          const now = visibleRequest();
          return !now || cached.key === keyOf(now.request);
        })(),
        renders: stats.renders, lastRequest: stats.lastRequest, lastDraw: stats.lastDraw,
        lastRenderMs: stats.lastRenderMs, firstPaintMs: stats.firstPaintMs,
        firstPaintChunks: stats.firstPaintChunks, error: stats.error,
        zoom: view.z, ox: view.ox, oy: view.oy, mode: view.mode, fit: view.fit,
        canvas: (() => {
          const r = canvas.getBoundingClientRect();
          return { width: canvas.width, height: canvas.height, cssWidth: r.width, cssHeight: r.height };
        })(),
        dpr: view.dpr,
      };
    },
    // The canvas's pixels in a rectangle, RGBA, base64.
    pixels(x, y, width, height) {
      const data = ctx.getImageData(x, y, width, height).data;
      let text = '';
      for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
      return btoa(text);
    },
    open: openUrl,
    zoomAt, panBy, setFit, setMode,
    // Times decoding url's file and rendering request in the worker.
    async bench(url, request, reps) {
      const bytes = await (await fetch(url)).arrayBuffer();
      return (await call('bench', { bytes, request, reps }, [bytes])).bench;
    },
  };

  const param = new URLSearchParams(location.search).get('file');
  if (param) openUrl(param);
  paint();
})();

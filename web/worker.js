// The viewer's decoding and rendering, off the page's thread. Messages are
// handled one at a time, in order, and each is answered with its id:
//
//   { id, op: 'open', bytes, view }    a whole file
//   { id, op: 'feed', bytes, view }    a piece of a file arriving
//   { id, op: 'finish' }               the last piece has come
//   { id, op: 'render', request }      -> { image: { width, height, data } }
//   { id, op: 'bench', bytes, request, reps }
//
// open, feed and finish answer with the page's state: { ready, info,
// description }, ready once something can be shown. A view ({ width,
// height }, optional, on open or on a file's first feed) decodes only the
// chunks that a page fitted into that box shows. A failure answers
// { error: { status, statusName, message, location } }.
'use strict';
importScripts('yalo.js', 'yalo-api.js');

const library = YaloApi.load();
let decoder = null;

function fresh(lib, view) {
  if (decoder) decoder.destroy();
  decoder = lib.createDecoder();
  if (view) decoder.setView(view.width, view.height);
  return decoder;
}

function pageState(ready) {
  if (!ready) return { ready: false };
  return { ready: true, info: decoder.info(), description: decoder.description() };
}

function failure(e) {
  if (e instanceof YaloApi.YaloError)
    return { status: e.status, statusName: e.statusName, message: e.message, location: e.location };
  return { status: -1, statusName: 'error', message: String(e && e.message || e), location: '' };
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Times what a view costs: decoding the file from memory, then rendering the
// request into the wasm buffer (the copy out for the page is timed apart).
function bench(lib, bytes, request, reps) {
  const decode = [], render = [], copy = [];
  for (let i = 0; i < reps; i++) {
    const d = lib.createDecoder();
    let t = performance.now();
    d.open(bytes);
    decode.push(performance.now() - t);
    t = performance.now();
    const view = d.render(request, { copy: false });
    render.push(performance.now() - t);
    t = performance.now();
    new Uint8ClampedArray(view.data);
    copy.push(performance.now() - t);
    d.destroy();
  }
  return {
    decode_ms: median(decode), render_ms: median(render), copy_ms: median(copy),
    decode_best_ms: Math.min(...decode), render_best_ms: Math.min(...render), reps,
  };
}

async function handle(msg) {
  const lib = await library;
  switch (msg.op) {
    case 'open':
      fresh(lib, msg.view).open(msg.bytes);
      return pageState(true);
    case 'feed':
      if (msg.first || !decoder) fresh(lib, msg.view);
      return pageState(decoder.feed(msg.bytes));
    case 'finish':
      decoder.finish();
      return pageState(true);
    case 'render': {
      const t = performance.now();
      const image = decoder.render(msg.request);
      return { image, ms: performance.now() - t };
    }
    case 'bench':
      return { bench: bench(lib, new Uint8Array(msg.bytes), msg.request, msg.reps || 10) };
    default:
      throw new Error(`Unknown operation ${msg.op}`);
  }
}

// One message at a time: the decoder is not to be entered twice.
let queue = Promise.resolve();
self.onmessage = (event) => {
  const msg = event.data;
  queue = queue.then(async () => {
    try {
      const reply = await handle(msg);
      reply.id = msg.id;
      const transfer = reply.image ? [reply.image.data.buffer] : [];
      self.postMessage(reply, transfer);
    } catch (e) {
      self.postMessage({ id: msg.id, error: failure(e) });
    }
  });
};

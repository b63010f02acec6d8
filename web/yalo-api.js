// A JavaScript face for libyalo's C interface in WebAssembly (yalo.js +
// yalo.wasm, made by build.sh). Loaded by importScripts() in a worker, by a
// <script> tag, or by require() in a test:
//
//   const yalo = await YaloApi.load();          // or YaloApi.load({ module })
//   const d = yalo.createDecoder();
//   d.setView(200, 150);                         // optional: only the chunks a
//                                                // 200 x 150 view shows
//   d.open(bytes);                               // a whole file, or:
//   d.feed(piece); ... d.finish();               // pieces as they arrive
//   d.info();  d.description();
//   const img = d.render({ width: 800, height: 1035,
//                          segment: { x: 0, y: 0, width: 800, height: 600 } });
//   // img.data is RGBA: new ImageData(img.data, img.width, img.height)
//   d.destroy();
//
// Failures throw a YaloError carrying the library's status and its two
// lines (message and location). Everything the structs hold is read and
// written at the offsets that layout_check.c pins at build time.
(function (root) {
  'use strict';

  const STATUS = {
    OK: 0, ARGUMENT: 1, FORMAT: 2, LIMIT: 3, MEMORY: 4, IO: 5,
    NEED_MORE_DATA: 6, NOTHING: 7, STATE: 8, CALLBACK: 9,
  };
  const KINDS = ['none', 'bilevel', 'photo', 'compound', 'malformed'];
  const MODES = { page: 0, mask: 1, foreground: 2, background: 3 };
  const FORMAT_RGBA8 = 4;
  const SCALING = { auto: 0, default: 1, scale: 2, reduction: 3, size: 4 };
  const LAYER = { mask: 1, foreground: 2, background: 4 };

  const REQUEST_SIZE = 56, INFO_SIZE = 48, IMAGE_SIZE = 20;

  class YaloError extends Error {
    constructor(status, statusName, message, location) {
      super(message || statusName);
      this.name = 'YaloError';
      this.status = status;
      this.statusName = statusName;
      this.location = location || '';
    }
    // The two lines as the converter prints them.
    get text() {
      return this.location ? `${this.message}\n${this.location}` : this.message;
    }
  }

  class Library {
    constructor(module) {
      this.m = module;
      this.version = module.UTF8ToString(module._yalo_version_string());
    }
    get heap() { return this.m.HEAPU8; } // a fresh view: memory may have grown
    i32(ptr) { return this.m.HEAP32[ptr >> 2]; }
    u32(ptr) { return this.m.HEAPU32[ptr >> 2]; }
    f64(ptr) { return this.m.HEAPF64[ptr >> 3]; }
    setI32(ptr, v) { this.m.HEAP32[ptr >> 2] = v; }
    setF64(ptr, v) { this.m.HEAPF64[ptr >> 3] = v; }
    text(ptr) { return ptr ? this.m.UTF8ToString(ptr) : ''; }
    statusName(status) { return this.text(this.m._yalo_status_name(status)); }
    malloc(n) {
      const p = this.m._malloc(Math.max(1, n));
      if (!p) throw new YaloError(STATUS.MEMORY, this.statusName(STATUS.MEMORY), 'Out of memory');
      return p;
    }
    createDecoder(limits) { return new Decoder(this, limits); }
  }

  // The request's fields from a plain object:
  //   mode: 'page' | 'mask' | 'foreground' | 'background'
  //   scale (percent) | reduction | width and height (the whole output)
  //   segment: { x, y, width, height } from the top-left corner
  function writeRequest(lib, ptr, r) {
    lib.m._yalo_request_init(ptr);
    const mode = MODES[r.mode || 'page'];
    if (mode === undefined) throw new TypeError(`Unknown mode: ${r.mode}`);
    lib.setI32(ptr + 0, mode);
    let scaling = SCALING.default;
    if (r.width > 0 && r.height > 0) {
      lib.setI32(ptr + 20, r.width | 0);
      lib.setI32(ptr + 24, r.height | 0);
      scaling = SCALING.size;
    } else if (r.reduction > 0) {
      lib.setI32(ptr + 16, r.reduction | 0);
      scaling = SCALING.reduction;
    } else if (r.scale > 0) {
      lib.setF64(ptr + 8, +r.scale);
      scaling = SCALING.scale;
    }
    lib.setI32(ptr + 48, scaling);
    if (r.segment) {
      lib.setI32(ptr + 28, r.segment.x | 0);
      lib.setI32(ptr + 32, r.segment.y | 0);
      lib.setI32(ptr + 36, r.segment.width | 0);
      lib.setI32(ptr + 40, r.segment.height | 0);
    }
    lib.setI32(ptr + 44, FORMAT_RGBA8);
  }

  class Decoder {
    constructor(lib, limits) {
      this.lib = lib;
      const m = lib.m;
      const slot = lib.malloc(8);
      const status = m._yalo_decoder_create(slot);
      this.ptr = lib.u32(slot);
      m._free(slot);
      if (status !== STATUS.OK) throw new YaloError(status, lib.statusName(status), 'Cannot create a decoder');
      // Scratch records, kept for the decoder's life.
      this.request = lib.malloc(REQUEST_SIZE);
      this.infoRecord = lib.malloc(INFO_SIZE);
      this.image = lib.malloc(IMAGE_SIZE);
      this.buffer = 0;
      this.bufferSize = 0;
      if (limits) this.setLimits(limits);
    }

    destroy() {
      if (!this.ptr) return;
      const m = this.lib.m;
      m._yalo_decoder_destroy(this.ptr);
      m._free(this.request);
      m._free(this.infoRecord);
      m._free(this.image);
      if (this.buffer) m._free(this.buffer);
      this.ptr = 0;
    }

    // The last failure's status and two lines.
    error(status) {
      const lib = this.lib, m = lib.m;
      return new YaloError(status, lib.statusName(status),
        lib.text(m._yalo_decoder_error_message(this.ptr)),
        lib.text(m._yalo_decoder_error_location(this.ptr)));
    }

    check(status, allowed) {
      if (status !== STATUS.OK && !(allowed && allowed.includes(status))) throw this.error(status);
      return status;
    }

    setLimits({ maxPixels = 0, maxMemory = 0 } = {}) {
      const lib = this.lib, p = lib.malloc(24);
      lib.m._yalo_limits_init(p);
      lib.setF64(p, maxPixels);
      lib.setI32(p + 8, maxMemory >>> 0);
      lib.setI32(p + 12, 0); // the calling thread only: there are no others here
      const status = lib.m._yalo_decoder_set_limits(this.ptr, p);
      lib.m._free(p);
      this.check(status);
    }

    // A view no larger than width x height (a thumbnail, a screen): the
    // decodings that follow read only the chunks that show at that size and
    // info().complete stays false. 0 x 0 decodes every chunk again.
    setView(width = 0, height = 0) {
      this.check(this.lib.m._yalo_decoder_set_view(this.ptr, width | 0, height | 0));
    }

    // Calls fn(ptr, n) with the bytes copied into the wasm heap.
    withBytes(bytes, fn) {
      const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      const p = this.lib.malloc(view.length);
      this.lib.heap.set(view, p);
      try {
        return fn(p, view.length);
      } finally {
        this.lib.m._free(p);
      }
    }

    // A whole file held in memory.
    open(bytes) {
      this.check(this.withBytes(bytes, (p, n) => this.lib.m._yalo_decode_memory(this.ptr, p, n)));
    }

    // A piece of a file arriving; true once something can be shown.
    feed(bytes) {
      const status = this.withBytes(bytes, (p, n) => this.lib.m._yalo_decoder_feed(this.ptr, p, n));
      return this.check(status, [STATUS.NEED_MORE_DATA]) === STATUS.OK;
    }

    // No more bytes will come: the whole file is decoded.
    finish() {
      this.check(this.lib.m._yalo_decoder_finish(this.ptr));
    }

    info() {
      const lib = this.lib, p = this.infoRecord;
      this.check(lib.m._yalo_decoder_info(this.ptr, p));
      const kind = lib.i32(p);
      const layers = lib.u32(p + 28);
      return {
        kind: KINDS[kind] || 'unknown',
        width: lib.i32(p + 4),
        height: lib.i32(p + 8),
        dpi: lib.i32(p + 12),
        gamma: lib.f64(p + 16),
        version: lib.i32(p + 24),
        layers: Object.keys(LAYER).filter((name) => layers & LAYER[name]),
        chunks: lib.i32(p + 32),
        complete: !!lib.i32(p + 36),
        memory: lib.u32(p + 40),
      };
    }

    description() {
      return this.lib.text(this.lib.m._yalo_decoder_description(this.ptr));
    }

    // The image a request would make, without rendering it.
    measure(request) {
      const lib = this.lib;
      writeRequest(lib, this.request, request);
      this.check(lib.m._yalo_render_info(this.ptr, this.request, this.image));
      return { width: lib.i32(this.image), height: lib.i32(this.image + 4) };
    }

    // Renders request into RGBA rows: { width, height, data: Uint8ClampedArray }
    // (a copy of its own, which may be transferred; with { copy: false } a
    // view of the wasm buffer, valid until the next call on the decoder).
    render(request, { copy = true } = {}) {
      const lib = this.lib, m = lib.m;
      const { width, height } = this.measure(request);
      const stride = width * 4, size = stride * height;
      if (size > this.bufferSize) {
        if (this.buffer) m._free(this.buffer);
        this.buffer = 0;
        this.bufferSize = 0;
        this.buffer = lib.malloc(size);
        this.bufferSize = size;
      }
      this.check(m._yalo_render(this.ptr, this.request, this.buffer, size, stride, this.image));
      const rows = new Uint8ClampedArray(lib.heap.buffer, this.buffer, size);
      return { width, height, data: copy ? new Uint8ClampedArray(rows) : rows };
    }

    // A large rendering's buffer is given back between views.
    release() {
      if (this.buffer) this.lib.m._free(this.buffer);
      this.buffer = 0;
      this.bufferSize = 0;
    }
  }

  // Loads the module: options.module is the factory (createYaloModule) when
  // it is not a global, options.wasmBinary its bytes when they are at hand.
  async function load(options = {}) {
    const factory = options.module || root.createYaloModule;
    if (!factory) throw new Error('yalo.js is not loaded');
    const settings = {};
    if (options.wasmBinary) settings.wasmBinary = options.wasmBinary;
    if (options.locateFile) settings.locateFile = options.locateFile;
    return new Library(await factory(settings));
  }

  const api = { load, YaloError, STATUS, MODES, KINDS };
  if (typeof module === 'object' && module.exports) module.exports = api;
  root.YaloApi = api;
})(typeof self !== 'undefined' ? self : globalThis);

"""The viewer in a real browser (Chromium through chromedriver), against the
native converter: every view the viewer draws must be, pixel for pixel, what
build/yalotopnm makes for the same request.

    /usr/bin/python3 -m pytest -q web/tests/test_viewer.py

Needs web/yalo.js and web/yalo.wasm (web/build.sh), build/yalotopnm and
build/libyalo.so (the native release build), chromium and chromedriver.
A screenshot goes to web/artifacts/viewer.png, the speed figures to
web/artifacts/speed.json.
"""

import base64
import http.server
import json
import os
import shutil
import socketserver
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WEB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(WEB)
EXAMPLES = os.path.join(ROOT, "examples")
BUILD = os.environ.get("YALO_BUILD", os.path.join(ROOT, "build"))
YALOTOPNM = os.path.join(BUILD, "yalotopnm")
ARTIFACTS = os.environ.get("YALO_WEB_ARTIFACTS", os.path.join(WEB, "artifacts"))
WINDOW = (1280, 900)

MODE_FLAGS = {"page": [], "mask": ["-black"], "foreground": ["-foreground"], "background": ["-background"]}


def sample(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


# ---- A server of the viewer's folder, the samples, and files made by tests


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.files = {}  # path -> bytes, served as they are
        self.held = {}  # path -> (bytes, hold at, threading.Event): sent up to the offset, then on release
        self.sent = {}  # path -> bytes sent so far
        self.asked = []  # every path requested

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=WEB, **kwargs)

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        srv = self.server
        srv.asked.append(path)
        if path.startswith("/examples/"):
            data = sample(os.path.basename(path))
            return self.send_bytes(path, data)
        if path in srv.files:
            return self.send_bytes(path, srv.files[path])
        if path in srv.held:
            data, hold, release = srv.held[path]
            # Small pieces with pauses, so that the body arrives as a stream.
            return self.send_bytes(path, data, hold=hold, release=release, piece=2048, pause=0.01)
        return super().do_GET()

    def send_bytes(self, path, data, hold=None, release=None, piece=None, pause=0):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        piece = piece or len(data) or 1
        at = 0
        while at < len(data):
            end = min(len(data), at + piece)
            if hold is not None and at < hold <= end:
                end = hold
            self.wfile.write(data[at:end])
            self.wfile.flush()
            at = end
            self.server.sent[path] = at
            if hold is not None and at == hold:
                release.wait(60)
            elif pause:
                time.sleep(pause)


@pytest.fixture(scope="module")
def server():
    srv = Server()
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()


# ---- The browser


def make_driver(scale=1):
    for tool in ("chromium", "chromedriver"):
        if not (shutil.which(tool) or os.path.exists("/usr/bin/" + tool)):
            pytest.skip(tool + " is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("CHROMIUM", shutil.which("chromium") or "/usr/bin/chromium")
    profile = tempfile.mkdtemp(prefix="yalo-chromium-")
    for arg in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-quic",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--force-device-scale-factor=%s" % scale, "--window-size=%d,%d" % WINDOW,
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    # Chromium will not start its sandbox as root (containers, CI).
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(os.environ.get("CHROMEDRIVER", shutil.which("chromedriver") or "/usr/bin/chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(60)
    driver.profile_dir = profile
    return driver


def close_driver(driver):
    driver.quit()
    shutil.rmtree(driver.profile_dir, ignore_errors=True)


@pytest.fixture(scope="module")
def browser():
    driver = make_driver()
    yield driver
    close_driver(driver)


def state(driver):
    return driver.execute_script("return window.yaloViewer.state")


def wait_ready(driver, timeout=30):
    """Until the view drawn is the view asked for."""
    WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: d.execute_script("return window.yaloViewer && window.yaloViewer.state.ready"))
    return state(driver)


def open_viewer(driver, server, path):
    driver.get("%s/index.html?file=%s" % (server.url, urllib.parse.quote(path)))
    return wait_ready(driver)


# ---- What the converter makes for the viewer's request, as RGBA


def rgba_of_pnm(data):
    """The library's RGBA for a PNM: gray levels stretched to 255 as it
    stretches them, bilevel 1 as black."""
    fields, at = [], 0
    while len(fields) < (3 if data[:2] == b"P4" else 4):
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    at += 1
    kind, w, h = fields[0], int(fields[1]), int(fields[2])
    body = data[at:]
    out = bytearray(b"\xff" * (w * h * 4))
    if kind == b"P6":
        for c in range(3):
            out[c::4] = body[c::3][: w * h]
    elif kind == b"P5":
        m = int(fields[3])
        table = bytes((v * 255 + m // 2) // m if m != 255 else v for v in range(256))
        gray = body[: w * h].translate(table)
        for c in range(3):
            out[c::4] = gray
    elif kind == b"P4":
        row_bytes = (w + 7) // 8
        table = [bytes(0 if (b >> (7 - i)) & 1 else 255 for i in range(8)) for b in range(256)]
        gray = b"".join(b"".join(table[b] for b in body[y * row_bytes:(y + 1) * row_bytes])[:w] for y in range(h))
        for c in range(3):
            out[c::4] = gray
    else:
        raise ValueError("not a PNM: %r" % kind)
    return w, h, bytes(out)


def converter(request, path):
    """yalotopnm's output for a viewer request (segments from the top-left)."""
    seg = request["segment"]
    W, H = request["width"], request["height"]
    y = H - seg["y"] - seg["height"]
    args = [YALOTOPNM, "-size", "%dx%d" % (W, H),
            "-segment", "%dx%d+%d+%d" % (seg["width"], seg["height"], seg["x"], y)]
    args += MODE_FLAGS[request["mode"]] + [path, "-"]
    return rgba_of_pnm(subprocess.run(args, check=True, capture_output=True).stdout)


def canvas_pixels(driver, rect):
    text = driver.execute_script("return window.yaloViewer.pixels(arguments[0], arguments[1], arguments[2], arguments[3])",
                                 rect["x"], rect["y"], rect["width"], rect["height"])
    return base64.b64decode(text)


def assert_view_matches(driver, path):
    """The drawn segment is the converter's, and it is where the request says."""
    st = state(driver)
    req, drawn = st["lastRequest"], st["lastDraw"]
    assert drawn["width"] == req["segment"]["width"] and drawn["height"] == req["segment"]["height"]
    w, h, want = converter(req, path)
    assert (w, h) == (drawn["width"], drawn["height"])
    got = canvas_pixels(driver, drawn)
    if got != want:
        bad = [i // 4 for i in range(0, len(want), 4) if got[i:i + 4] != want[i:i + 4]]
        pytest.fail("%d of %d pixels differ from yalotopnm's for %s, the first at %s: %s, not %s"
                    % (len(bad), w * h, req, divmod(bad[0], w)[::-1], tuple(got[bad[0] * 4:bad[0] * 4 + 4]),
                       tuple(want[bad[0] * 4:bad[0] * 4 + 4])))
    return st


# ---- The tests

SAMPLES = [
    # name, kind, width, height, dpi, layers
    ("sample.yalo", "compound", 2541, 3288, 300, ["mask", "foreground", "background"]),
    ("photo.yalo", "photo", 451, 300, 100, ["background"]),
    ("gray.yalo", "photo", 512, 512, 100, ["background"]),
    ("text.yalo", "bilevel", 2541, 3288, 300, ["mask"]),
]


@pytest.mark.parametrize("name,kind,width,height,dpi,layers", SAMPLES)
def test_sample_opens_fitted_as_the_converter_renders_it(browser, server, name, kind, width, height, dpi, layers):
    del server.asked[:]
    st = open_viewer(browser, server, "examples/" + name)
    # Nothing is fetched but the viewer's own files and the page's.
    own = {"/index.html", "/viewer.css", "/viewer.js", "/worker.js", "/yalo.js", "/yalo-api.js", "/yalo.wasm"}
    assert set(server.asked) == own | {"/examples/" + name}
    resources = browser.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert all(url.startswith(server.url + "/") for url in resources), resources
    info = st["info"]
    assert (info["kind"], info["width"], info["height"], info["dpi"]) == (kind, width, height, dpi)
    assert sorted(info["layers"]) == sorted(layers) and info["complete"]
    assert st["description"].strip() and st["error"] is None
    # Fitted: the whole page is in the view, at a size of the page's shape.
    req = st["lastRequest"]
    assert req["segment"] == {"x": 0, "y": 0, "width": req["width"], "height": req["height"]}
    assert req["width"] <= st["canvas"]["width"] and req["height"] <= st["canvas"]["height"]
    assert abs(req["width"] / req["height"] - width / height) < 0.01
    assert_view_matches(browser, os.path.join(EXAMPLES, name))
    # The page's information is shown as the library gives it.
    browser.find_element(By.ID, "info-toggle").click()
    panel = browser.find_element(By.ID, "info").text
    assert "%d × %d px" % (width, height) in panel and "%d dpi" % dpi in panel
    assert browser.find_element(By.ID, "description").get_attribute("textContent") == st["description"]
    browser.find_element(By.ID, "info-toggle").click()


def test_zoom_and_pan_render_only_the_visible_segment(browser, server):
    path = os.path.join(EXAMPLES, "sample.yalo")
    fitted = open_viewer(browser, server, "examples/sample.yalo")
    viewport = browser.find_element(By.ID, "viewport")
    body = browser.find_element(By.TAG_NAME, "body")

    # Keys: zoomed past the canvas, the request is the page at the new size
    # and a segment of it no larger than the canvas.
    for _ in range(8):
        body.send_keys("+")
    st = wait_ready(browser)
    req = st["lastRequest"]
    assert req["width"] > 2 * fitted["lastRequest"]["width"]
    assert req["segment"]["width"] <= st["canvas"]["width"] and req["segment"]["height"] <= st["canvas"]["height"]
    assert req["segment"]["width"] < req["width"] and req["segment"]["height"] < req["height"]
    assert_view_matches(browser, path)

    # Panned by dragging and by the arrow keys: another segment, same scale.
    ActionChains(browser).move_to_element(viewport).click_and_hold().move_by_offset(-300, -200).release().perform()
    st = wait_ready(browser)
    dragged = st["lastRequest"]
    assert (dragged["width"], dragged["height"]) == (req["width"], req["height"])
    assert dragged["segment"]["x"] - req["segment"]["x"] == 300
    assert dragged["segment"]["y"] - req["segment"]["y"] == 200
    assert_view_matches(browser, path)
    body.send_keys("\ue015\ue014")  # down, right
    st = wait_ready(browser)
    assert st["lastRequest"]["segment"]["y"] > dragged["segment"]["y"]
    assert st["lastRequest"]["segment"]["x"] > dragged["segment"]["x"]
    assert_view_matches(browser, path)

    # The wheel zooms about the pointer: the page point under it stays.
    before = state(browser)
    px, py = 400, 300
    u = (px - before["ox"]) / before["lastRequest"]["width"]
    v = (py - before["oy"]) / before["lastRequest"]["height"]
    rect = browser.execute_script("return document.getElementById('viewport').getBoundingClientRect().toJSON()")
    origin = ScrollOrigin.from_element(viewport, int(px - rect["width"] / 2), int(py - rect["height"] / 2))
    ActionChains(browser).scroll_from_origin(origin, 0, -200).perform()
    st = wait_ready(browser)
    req = st["lastRequest"]
    assert req["width"] > before["lastRequest"]["width"]
    assert abs(st["ox"] + u * req["width"] - px) <= 1 and abs(st["oy"] + v * req["height"] - py) <= 1
    assert_view_matches(browser, path)

    # 1:1 is the page's own pixels; fit width fills the canvas's width.
    browser.find_element(By.ID, "actual-size").click()
    st = wait_ready(browser)
    assert (st["lastRequest"]["width"], st["lastRequest"]["height"]) == (2541, 3288)
    assert_view_matches(browser, path)
    browser.find_element(By.ID, "fit-width").click()
    st = wait_ready(browser)
    assert st["canvas"]["width"] - 2 * 12 - 1 <= st["lastRequest"]["width"] <= st["canvas"]["width"]
    assert_view_matches(browser, path)
    body.send_keys("0")
    st = wait_ready(browser)
    assert st["lastRequest"] == fitted["lastRequest"]


def test_pinch_zooms_about_the_fingers(browser, server):
    open_viewer(browser, server, "examples/sample.yalo")
    before = state(browser)

    def touch(kind, points):
        browser.execute_cdp_cmd("Input.dispatchTouchEvent", {
            "type": kind, "touchPoints": [{"x": x, "y": y, "id": i} for i, (x, y) in enumerate(points)]})

    touch("touchStart", [(560, 400), (660, 400)])
    for step in range(1, 6):
        touch("touchMove", [(560 - 20 * step, 400), (660 + 20 * step, 400)])
    touch("touchEnd", [])
    st = wait_ready(browser)
    assert 2.5 < st["zoom"] / before["zoom"] < 3.5  # fingers 100 px apart, then 300
    assert_view_matches(browser, os.path.join(EXAMPLES, "sample.yalo"))


@pytest.mark.parametrize("mode", ["mask", "foreground", "background"])
def test_layers_are_the_converter_modes(browser, server, mode):
    open_viewer(browser, server, "examples/sample.yalo")
    browser.find_element(By.CSS_SELECTOR, "input[name=mode][value=%s]" % mode).find_element(By.XPATH, "..").click()
    browser.find_element(By.TAG_NAME, "body").send_keys("++")
    st = wait_ready(browser)
    assert st["lastRequest"]["mode"] == mode
    assert_view_matches(browser, os.path.join(EXAMPLES, "sample.yalo"))
    browser.find_element(By.CSS_SELECTOR, "input[name=mode][value=page]").find_element(By.XPATH, "..").click()


def test_a_layer_the_page_lacks_cannot_be_chosen(browser, server):
    open_viewer(browser, server, "examples/text.yalo")
    enabled = browser.execute_script(
        "return [...document.querySelectorAll('input[name=mode]')].filter(i => !i.disabled).map(i => i.value)")
    assert enabled == ["page", "mask"]


def chunk_offsets(data):
    """Where each chunk of the form starts."""
    at, offsets = 4 + 12, []  # magic, FORM, length, type
    while at + 8 <= len(data):
        offsets.append(at)
        length = int.from_bytes(data[at + 4:at + 8], "big")
        at += 8 + length + (length & 1)
    return offsets


def test_progressive_loading_draws_before_the_last_chunk(browser, server):
    data = sample("sample.yalo")
    offsets = chunk_offsets(data)
    assert len(offsets) == 6
    release = threading.Event()
    # Everything up to the middle of the last background chunk, then a wait.
    hold = (offsets[-1] + len(data)) // 2
    server.held["/slow/sample.yalo"] = (data, hold, release)
    try:
        browser.get(server.url + "/index.html?file=/slow/sample.yalo")
        WebDriverWait(browser, 30, poll_frequency=0.05).until(
            lambda d: (state(d)["renders"] >= 1 and state(d)["ready"] and state(d)["info"]["chunks"] == 5)
            or server.sent.get("/slow/sample.yalo", 0) >= len(data))
        st = state(browser)
        assert server.sent["/slow/sample.yalo"] == hold, "the stream was not held"
        assert not st["info"]["complete"] and st["info"]["chunks"] == 5
        first = canvas_pixels(browser, st["lastDraw"])
        assert len(set(first[i:i + 3] for i in range(0, len(first), 4 * 97))) > 10, "a blank first image"
        assert browser.find_element(By.ID, "status").text.startswith("Loading")
        release.set()
        WebDriverWait(browser, 30, poll_frequency=0.05).until(
            lambda d: state(d)["info"]["complete"] and state(d)["ready"])
        st = assert_view_matches(browser, os.path.join(EXAMPLES, "sample.yalo"))
        assert st["info"]["chunks"] == 6
        # The last chunk refined the background: the final image is not the first.
        assert canvas_pixels(browser, st["lastDraw"]) != first
    finally:
        release.set()
        del server.held["/slow/sample.yalo"]


def converter_error(data):
    with tempfile.NamedTemporaryFile(suffix=".yalo") as f:
        f.write(data)
        f.flush()
        run = subprocess.run([YALOTOPNM, f.name, "/dev/null"], capture_output=True, text=True)
    assert run.returncode != 0
    first = run.stderr.splitlines()[0]
    return first[4:] if first.startswith("*** ") else first


def damaged_files():
    data = sample("sample.yalo")
    offsets = chunk_offsets(data)
    sjbz = offsets[1]
    scrambled = bytearray(data)
    for i in range(sjbz + 8 + 20, sjbz + 8 + 400):
        scrambled[i] ^= 0x5A
    renamed = bytearray(data)
    renamed[offsets[2]:offsets[2] + 4] = b"F\x00\x01G"
    return {
        "cut.yalo": data[: offsets[3] + 100],  # cut in the first background chunk
        "scrambled.yalo": bytes(scrambled),  # the mask's coded bytes garbled
        "renamed.yalo": bytes(renamed),  # a chunk name that is no name
        "notayalo.png": b"\x89PNG\r\n\x1a\n" + bytes(200),
    }


@pytest.mark.parametrize("name", sorted(damaged_files()))
def test_a_damaged_file_shows_the_library_message(browser, server, name):
    data = damaged_files()[name]
    server.files["/damaged/" + name] = data
    expected = converter_error(data)
    # Opened from a file, the message is the converter's own.
    browser.get(server.url + "/index.html")
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, name)
        with open(local, "wb") as f:
            f.write(data)
        browser.find_element(By.ID, "file").send_keys(local)
        WebDriverWait(browser, 20).until(lambda d: d.find_element(By.ID, "message").is_displayed())
    message = browser.find_element(By.ID, "message").text
    assert expected in message, (expected, message)
    assert state(browser)["error"]["location"] in message
    # Streamed, it is refused as soon as the damage is read; the message is
    # the library's, from the part that had come.
    browser.get(server.url + "/index.html?file=/damaged/" + name)
    WebDriverWait(browser, 20).until(lambda d: d.find_element(By.ID, "message").is_displayed())
    err = state(browser)["error"]
    assert err["statusName"] == "format error" and err["message"] and err["location"]
    assert err["message"] in browser.find_element(By.ID, "message").text


def test_a_missing_file_is_told(browser, server):
    browser.get(server.url + "/index.html?file=/nothing-here.yalo")
    WebDriverWait(browser, 20).until(lambda d: d.find_element(By.ID, "message").is_displayed())
    assert "404" in browser.find_element(By.ID, "message").text


def test_picker_and_drop_open_and_paint_quickly(browser, server):
    record = {}
    path = os.path.join(EXAMPLES, "sample.yalo")
    browser.get(server.url + "/index.html")
    # The module is ready before the file is chosen, as it is for a person.
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return !!window.yaloViewer"))
    time.sleep(0.5)
    times = []
    for _ in range(3):
        browser.find_element(By.ID, "file").send_keys(path)
        WebDriverWait(browser, 20, poll_frequency=0.02).until(
            lambda d: state(d)["firstPaintMs"] is not None and state(d)["name"] == "sample.yalo")
        times.append(state(browser)["firstPaintMs"])
        assert_view_matches(browser, path)
    record["first_paint_ms"] = sorted(times)[1]
    record["first_paint_ms_runs"] = times

    # Dropped on the window: a File in a DataTransfer, as a drag from a desktop gives.
    browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/examples/photo.yalo').then(r => r.arrayBuffer()).then(bytes => {
          const t = new DataTransfer();
          t.items.add(new File([bytes], 'photo.yalo'));
          const v = document.getElementById('viewport');
          v.dispatchEvent(new DragEvent('dragenter', {dataTransfer: t, bubbles: true}));
          v.dispatchEvent(new DragEvent('drop', {dataTransfer: t, bubbles: true, cancelable: true}));
          done();
        });""")
    WebDriverWait(browser, 20).until(lambda d: state(d)["name"] == "photo.yalo" and state(d)["ready"])
    assert browser.find_element(By.ID, "drop").is_displayed() is False
    assert_view_matches(browser, os.path.join(EXAMPLES, "photo.yalo"))

    # Streamed from the server without pause.
    open_viewer(browser, server, "examples/sample.yalo")
    record["first_paint_streamed_ms"] = state(browser)["firstPaintMs"]
    save_record("first_paint", record)
    print("\nfirst paint of sample.yalo: %.1f ms from the file (median of %s), %.1f ms streamed"
          % (record["first_paint_ms"], ", ".join("%.1f" % t for t in times), record["first_paint_streamed_ms"]))
    assert record["first_paint_ms"] < 300


def test_high_dpi_canvas_is_drawn_at_device_pixels(server):
    driver = make_driver(scale=2)
    try:
        st = open_viewer(driver, server, "examples/sample.yalo")
        assert st["dpr"] == 2
        assert st["canvas"]["width"] == round(2 * st["canvas"]["cssWidth"])
        assert st["canvas"]["height"] == round(2 * st["canvas"]["cssHeight"])
        # The page fitted to the same CSS box is asked for at twice the pixels.
        req = st["lastRequest"]
        assert req["height"] > 2 * (st["canvas"]["cssHeight"] - 2 * 12) - 2
        assert_view_matches(driver, os.path.join(EXAMPLES, "sample.yalo"))
        driver.find_element(By.TAG_NAME, "body").send_keys("1")
        wait_ready(driver)
        assert state(driver)["lastRequest"]["width"] == 2541
        assert_view_matches(driver, os.path.join(EXAMPLES, "sample.yalo"))
    finally:
        close_driver(driver)


def test_screenshot(browser, server):
    open_viewer(browser, server, "examples/sample.yalo")
    browser.find_element(By.ID, "info-toggle").click()
    wait_ready(browser)
    os.makedirs(ARTIFACTS, exist_ok=True)
    target = os.path.join(ARTIFACTS, "viewer.png")
    assert browser.save_screenshot(target)
    assert os.path.getsize(target) > 10000
    print("\nscreenshot: " + target)


# ---- Speed: the WebAssembly build against the native library, same run

# The page fitted to a 1920-wide view, and the top 1920 x 1080 of it.
VIEW = {"mode": "page", "width": 1920, "height": 2484, "segment": {"x": 0, "y": 0, "width": 1920, "height": 1080}}


def native_view(path, box):
    """The native library's view of path fitted into box (examples/yalo_view.c)."""
    program = os.path.join(tempfile.gettempdir(), "yalo-native-view-%d" % os.getpid())
    if not os.path.exists(program):
        subprocess.run(["cc", "-std=c99", "-O2", "-I" + os.path.join(ROOT, "include"),
                        os.path.join(EXAMPLES, "yalo_view.c"), "-L" + BUILD, "-lyalo",
                        "-Wl,-rpath," + BUILD, "-o", program], check=True)
    out = os.path.join(tempfile.gettempdir(), "yalo-native-view-%d.ppm" % os.getpid())
    subprocess.run([program, str(box[0]), str(box[1]), path, out], check=True)
    with open(out, "rb") as f:
        return rgba_of_pnm(f.read())


# A worker of the viewer's own, driven directly: open with a view, render.
WORKER_VIEW = """
const [url, view, size, done] = arguments;
const worker = new Worker('worker.js');
let next = 0;
const call = (msg) => new Promise((resolve) => {
  const id = ++next;
  worker.onmessage = (e) => { if (e.data.id === id) resolve(e.data); };
  worker.postMessage({ id, ...msg });
});
(async () => {
  const bytes = await (await fetch(url)).arrayBuffer();
  const opened = await call({ op: 'open', bytes, view });
  if (opened.error) return { error: opened.error };
  const reply = await call({ op: 'render', request: { width: size[0], height: size[1],
                                                      segment: { x: 0, y: 0, width: size[0], height: size[1] } } });
  if (reply.error) return { error: reply.error };
  let text = '';
  const data = reply.image.data;
  for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
  return { info: opened.info, width: reply.image.width, height: reply.image.height, pixels: btoa(text) };
})().then(done, (e) => done({ error: { message: String(e) } })).finally(() => worker.terminate());
"""


@pytest.mark.parametrize("name,box,cut", [
    ("sample.yalo", (200, 150), True),    # a thumbnail needs only the first background chunks
    ("photo.yalo", (200, 150), False),    # every chunk of a small photo shows
])
def test_a_view_decodes_as_the_native_library_does(browser, server, name, box, cut):
    path = os.path.join(EXAMPLES, name)
    w, h, want = native_view(path, box)
    browser.get(server.url + "/index.html")
    got = browser.execute_async_script(WORKER_VIEW, "/examples/" + name, {"width": box[0], "height": box[1]}, [w, h])
    assert "error" not in got, got
    assert (got["width"], got["height"]) == (w, h)
    assert base64.b64decode(got["pixels"]) == want
    assert got["info"]["complete"] == (not cut)
    if cut:
        # The view left chunks out: the whole file renders otherwise.
        assert converter({"width": w, "height": h, "mode": "page",
                          "segment": {"x": 0, "y": 0, "width": w, "height": h}}, path)[2] != want


def test_a_view_of_no_size_is_refused(browser, server):
    browser.get(server.url + "/index.html")
    got = browser.execute_async_script(WORKER_VIEW, "/examples/photo.yalo", {"width": 200, "height": 0}, [10, 10])
    assert got["error"]["status"] == 1 and got["error"]["message"] == "Invalid view size", got


def save_record(name, record):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, "speed.json")
    try:
        with open(path) as f:
            all_records = json.load(f)
    except (OSError, ValueError):
        all_records = {}
    all_records[name] = record
    with open(path, "w") as f:
        json.dump(all_records, f, indent=2)


def native_bench(reps):
    program = os.path.join(tempfile.gettempdir(), "yalo-native-bench-%d" % os.getpid())
    if not os.path.exists(program):
        subprocess.run(["cc", "-std=c99", "-O2", "-I" + os.path.join(ROOT, "include"),
                        os.path.join(WEB, "bench", "native_bench.c"), "-L" + BUILD, "-lyalo",
                        "-Wl,-rpath," + BUILD, "-o", program], check=True)
    seg = VIEW["segment"]
    out = subprocess.run([program, os.path.join(EXAMPLES, "sample.yalo"), str(reps), str(VIEW["width"]),
                          str(VIEW["height"]), str(seg["x"]), str(seg["y"]), str(seg["width"]), str(seg["height"])],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def test_speed_against_native(browser, server):
    if not os.path.exists(os.path.join(BUILD, "libyalo.so")):
        pytest.skip("no native library in " + BUILD)
    browser.get(server.url + "/index.html")
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return !!window.yaloViewer"))
    reps = 15
    # Each side twice, interleaved, the better of each kept: a busy machine
    # slows one run, not the comparison.
    runs_wasm, runs_native = [], []
    for _ in range(2):
        runs_native.append(native_bench(reps))
        runs_wasm.append(browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.yaloViewer.bench('/examples/sample.yalo', arguments[0], arguments[1]).then(done, e => done({error: String(e)}))",
            VIEW, reps))
        assert "error" not in runs_wasm[-1], runs_wasm[-1]
    total = lambda r: r["decode_ms"] + r["render_ms"]
    wasm, native = min(runs_wasm, key=total), min(runs_native, key=total)
    record = {
        "work": "decode examples/sample.yalo from memory, render %dx%d of it at %dx%d as RGBA"
                % (VIEW["segment"]["width"], VIEW["segment"]["height"], VIEW["width"], VIEW["height"]),
        "wasm": wasm, "native": native,
        "ratio": total(wasm) / total(native),
        "ratio_decode": wasm["decode_ms"] / native["decode_ms"],
        "ratio_render": wasm["render_ms"] / native["render_ms"],
    }
    save_record("decode_render", record)
    print("\nwasm:   decode %.1f ms + render %.1f ms = %.1f ms (copy out %.1f ms)"
          % (wasm["decode_ms"], wasm["render_ms"], total(wasm), wasm["copy_ms"]))
    print("native: decode %.1f ms + render %.1f ms = %.1f ms" % (native["decode_ms"], native["render_ms"], total(native)))
    print("ratio wasm/native: %.2f (decode %.2f, render %.2f; target at most 2.5)"
          % (record["ratio"], record["ratio_decode"], record["ratio_render"]))
    # Far past the target means a build gone wrong (no optimisation, exceptions through JS).
    assert record["ratio"] < 5

"""A libwebrtc device for the stream tests: headless Chromium, driven over its DevTools protocol,
answering the host's offer in a page of its own. Same line protocol as aiortc_peer.py, one JSON
object per line:

In:  {"offer": sdp}  {"candidate": [mid, index, line]}  {"send": text}  {"probe": true}  {"quit": true}
     {"arrivals": true}  {"frames": true}  {"clock": true}
Out: {"answer": sdp}  {"data": text}  {"failed": reason}
     {"arrival": [RTP timestamp, ms]} for each video frame once it has arrived whole, before it is
      decoded (ms: the page's monotonic clock), from the "arrivals" request on
     {"shown": [RTP timestamp, received ms, expected display ms, r, g, b]} for each video frame the
      page presents (requestVideoFrameCallback; received: the frame's last packet; r, g, b: the
      picture's centre), from the "frames" request on
     {"clock": ms} the page's monotonic clock (performance.now()) when the request was answered
     {"probe": {"video": inbound video statistics with "codec" (its mimeType), "audio": inbound
      audio statistics, "size": [w, h] of the playing video, "colours": [[r, g, b] at the four
      quadrant centres], "opusSteps": {RTP timestamp step between consecutive Opus packets: count},
      "opusOdd": [[packet number, step] of the first 20 steps other than 960]}}

Chromium gathers its candidates before it answers (the answer carries them). Loopback is allowed
as an ICE network and host addresses are not hidden behind mDNS names, so the private network
namespace's 127.0.0.1 is enough. Every wait is for an event, with a generous ceiling (Chromium
starts slowly on small machines).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket

CHROMIUM = os.environ.get("TAVRIN_CHROMIUM", "/usr/bin/chromium")
START_CEILING_S = 120

PAGE_SCRIPT = r"""
window.peer = (() => {
  const opusSteps = {};
  const opusOdd = [];  // [packet number, step] of the first steps other than 960
  let lastOpus = null, opusCount = 0;
  const pc = new RTCPeerConnection({encodedInsertableStreams: true});
  const video = document.createElement('video');
  const audio = document.createElement('audio');
  video.autoplay = audio.autoplay = video.muted = true;
  document.body.append(video, audio);
  const videoStream = new MediaStream(), audioStream = new MediaStream();
  video.srcObject = videoStream;
  audio.srcObject = audioStream;
  pc.ontrack = (e) => {
    const streams = e.receiver.createEncodedStreams();
    let pass = new TransformStream();
    if (e.track.kind === 'video') {
      pass = new TransformStream({transform(frame, out) {
        if (window.reportArrivals) {
          const md = frame.getMetadata();
          emit(JSON.stringify({arrival: [md.rtpTimestamp ?? frame.timestamp, performance.now()]}));
        }
        out.enqueue(frame);
      }});
    } else if (e.track.kind === 'audio') {
      pass = new TransformStream({transform(frame, out) {
        const ts = frame.getMetadata().rtpTimestamp;
        if (lastOpus !== null) {
          const step = (ts - lastOpus + 4294967296) % 4294967296;
          opusSteps[step] = (opusSteps[step] || 0) + 1;
          if (step !== 960 && opusOdd.length < 20) opusOdd.push([opusCount, step]);
        }
        opusCount++;
        lastOpus = ts;
        out.enqueue(frame);
      }});
    }
    streams.readable.pipeThrough(pass).pipeTo(streams.writable);
    (e.track.kind === 'video' ? videoStream : audioStream).addTrack(e.track);
    (e.track.kind === 'video' ? video : audio).play().catch(() => {});
  };
  pc.ondatachannel = (e) => {
    window.channel = e.channel;
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = (m) => emit(JSON.stringify({data: typeof m.data === 'string' ? m.data
        : new TextDecoder().decode(m.data)}));
  };
  const frameCanvas = new OffscreenCanvas(8, 8);
  const frameContext = frameCanvas.getContext('2d', {willReadFrequently: true});
  // The colour at the picture's centre. A copy of 2 x 2 pixels of the decoded frame costs next
  // to nothing; drawing the whole frame on a canvas (when the frame's layout is not I420 or
  // NV12) costs a conversion of all of it.
  const centre = async () => {
    let frame = null;
    try {
      frame = new VideoFrame(video);
      const v = frame.visibleRect;
      const rect = {x: v.x + Math.floor(v.width / 4) * 2, y: v.y + Math.floor(v.height / 4) * 2, width: 2, height: 2};
      if (frame.format === 'I420' || frame.format === 'NV12') {
        const data = new Uint8Array(frame.allocationSize({rect}));
        const layout = await frame.copyTo(data, {rect});
        const y = data[layout[0].offset] - 16;
        const u = data[layout[1].offset] - 128;
        const w = (frame.format === 'I420' ? data[layout[2].offset] : data[layout[1].offset + 1]) - 128;
        const clamp = (x) => Math.max(0, Math.min(255, Math.round(x)));
        return [clamp(1.164 * y + 1.596 * w), clamp(1.164 * y - 0.392 * u - 0.813 * w), clamp(1.164 * y + 2.017 * u)];
      }
    } catch (e) {
    } finally {
      if (frame) frame.close();
    }
    frameContext.drawImage(video, 0, 0, 8, 8);
    const d = frameContext.getImageData(4, 4, 1, 1).data;
    return [d[0], d[1], d[2]];
  };
  const onShown = (now, md) => {
    video.requestVideoFrameCallback(onShown);
    centre().then((rgb) => emit(JSON.stringify({shown: [md.rtpTimestamp ?? 0, md.receiveTime ?? 0,
                                                        md.expectedDisplayTime, ...rgb]})));
  };
  return {
    watchFrames() { video.requestVideoFrameCallback(onShown); },
    async answer(offer) {
      await pc.setRemoteDescription({type: 'offer', sdp: offer});
      await pc.setLocalDescription(await pc.createAnswer());
      if (pc.iceGatheringState !== 'complete')
        await new Promise((r) => pc.addEventListener('icegatheringstatechange',
            () => pc.iceGatheringState === 'complete' && r()));
      return pc.localDescription.sdp;
    },
    candidate(mid, index, line) {
      return pc.addIceCandidate({candidate: line, sdpMid: mid || null, sdpMLineIndex: index});
    },
    send(text) { if (window.channel && window.channel.readyState === 'open') window.channel.send(text); },
    async probe() {
      const report = await pc.getStats();
      const out = {video: null, audio: null, size: [video.videoWidth, video.videoHeight], colours: [],
                   opusSteps, opusOdd};
      report.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        const entry = Object.assign({}, s);
        if (s.codecId && report.get(s.codecId)) entry.codec = report.get(s.codecId).mimeType;
        out[s.kind] = entry;
      });
      const w = video.videoWidth, h = video.videoHeight;
      if (w && h) {
        const canvas = new OffscreenCanvas(w, h);
        const g = canvas.getContext('2d');
        g.drawImage(video, 0, 0);
        for (const [x, y] of [[w / 4, h / 4], [3 * w / 4, h / 4], [w / 4, 3 * h / 4], [3 * w / 4, 3 * h / 4]]) {
          const d = g.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
          out.colours.push([d[0], d[1], d[2]]);
        }
      }
      return JSON.stringify(out);
    },
  };
})();
"""

lock = threading.Lock()


def emit(**kw):
    with lock:
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()


class DevTools:
    """One page's DevTools connection: calls wait for their own reply; binding calls from the
    page ("emit") go straight to standard output."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=START_CEILING_S, suppress_origin=True)
        self.next_id = 0
        self.replies = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                msg = json.loads(self.ws.recv())
            except Exception:
                with self.cv:
                    self.replies[None] = {"error": {"message": "DevTools connection closed"}}
                    self.cv.notify_all()
                return
            if msg.get("method") == "Runtime.bindingCalled":
                with lock:
                    sys.stdout.write(msg["params"]["payload"] + "\n")
                    sys.stdout.flush()
            elif "id" in msg:
                with self.cv:
                    self.replies[msg["id"]] = msg
                    self.cv.notify_all()

    def call(self, method, timeout=START_CEILING_S, **params):
        with self.cv:
            self.next_id += 1
            ident = self.next_id
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        with self.cv:
            self.cv.wait_for(lambda: ident in self.replies or None in self.replies, timeout)
            reply = self.replies.pop(ident, None) or self.replies.get(None)
        if not reply:
            raise RuntimeError(method + ": no reply")
        if "error" in reply:
            raise RuntimeError(method + ": " + reply["error"].get("message", "?"))
        return reply.get("result", {})

    def evaluate(self, expression, timeout=START_CEILING_S):
        result = self.call("Runtime.evaluate", timeout, expression=expression, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(json.dumps(result["exceptionDetails"])[:500])
        return result["result"].get("value")


def start_chromium(profile):
    args = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-quic", "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-port=0",
            "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--autoplay-policy=no-user-gesture-required", "about:blank"]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    # Chromium announces its DevTools port in this file once it listens.
    deadline = time.monotonic() + START_CEILING_S
    while not os.path.exists(port_file) or not open(port_file).read().count("\n"):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("chromium did not start: " + proc.stderr.read(2000).decode(errors="replace"))
        time.sleep(0.1)
    port = int(open(port_file).read().split("\n")[0])
    while True:
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30))
        pages = [t for t in targets if t.get("type") == "page"]
        if pages:
            return proc, pages[0]["webSocketDebuggerUrl"]
        if time.monotonic() > deadline:
            raise RuntimeError("chromium opened no page")
        time.sleep(0.1)


def main():
    profile = tempfile.mkdtemp(prefix="tavrin-chromium-")
    proc = None
    try:
        proc, url = start_chromium(profile)
        page = DevTools(url)
        page.call("Runtime.enable")
        page.call("Runtime.addBinding", name="emit")
        page.evaluate(PAGE_SCRIPT + ";true")
        for line in sys.stdin:
            msg = json.loads(line)
            try:
                if "offer" in msg:
                    emit(answer=page.evaluate("peer.answer(%s)" % json.dumps(msg["offer"])))
                elif "candidate" in msg:
                    page.evaluate("peer.candidate(%s)" % ",".join(json.dumps(v) for v in msg["candidate"]))
                elif "send" in msg:
                    page.evaluate("peer.send(%s)" % json.dumps(msg["send"]))
                elif "arrivals" in msg:
                    page.evaluate("window.reportArrivals = true")
                elif "frames" in msg:
                    page.evaluate("peer.watchFrames(), true")
                elif "clock" in msg:
                    emit(clock=page.evaluate("performance.now()"))
                elif "probe" in msg:
                    emit(probe=json.loads(page.evaluate("peer.probe()")))
                elif "quit" in msg:
                    break
            except RuntimeError as e:
                emit(failed=str(e))
    except Exception as e:  # reported to the test, which fails with it
        emit(failed=str(e))
    finally:
        if proc:
            os.killpg(proc.pid, 9)
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


main()

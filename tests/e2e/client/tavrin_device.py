"""A device as the host sees it: the independent client the end-to-end tests drive.

It speaks the control protocol over TLS 1.3 to port 47800: frames of a 4-byte little-endian
length followed by one encoded envelope, pairing with a one-time token, and the signed
challenge (ECDSA P-256 over SHA-256 of the tag "KVL-AUTH-4", the host id, the device id and
the nonce). Messages come from korvel_pb2, generated from proto/korvel.proto at build time
(TAVRIN_PY_PROTO names its folder).
"""

import os
import socket
import ssl
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.environ.get("TAVRIN_PY_PROTO", os.path.dirname(__file__)))
import korvel_pb2  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from waiting import first_item, wait_for  # noqa: E402

AUTH_TAG = b"KVL-AUTH-4"
PORT = 47800
KEEPALIVE_TIME = 1  # the client time of a keepalive ping, and of its pong


def token_of(link):
    """The pairing token of a pairing link (kvl://pair?...&t=<token>)."""
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query))["t"]


def envelope(**case):
    """envelope(ping=korvel_pb2.Ping(client_time_ns=1)) -> korvel_pb2.Envelope"""
    env = korvel_pb2.Envelope()
    for name, message in case.items():
        getattr(env, name).CopyFrom(message)
    return env


def frame(env):
    body = env.SerializeToString()
    return struct.pack("<I", len(body)) + body


def parse_frame(data):
    """The envelope of one whole frame (as the data channel carries them)."""
    (length,) = struct.unpack("<I", data[:4])
    env = korvel_pb2.Envelope()
    env.ParseFromString(data[4:4 + length])
    return env


def data_until(rtc, case, timeout=15.0, between=None):
    """The next envelope of `case` that the device's WebRTC side `rtc` received on its data
    channel (others are dropped); None when none comes within `timeout` seconds."""
    data = first_item(rtc.data, lambda d: parse_frame(d).WhichOneof("msg") == case, timeout, between)
    return None if data is None else parse_frame(data)


class DeviceKey:
    def __init__(self, curve=None):
        self.private = ec.generate_private_key(curve or ec.SECP256R1())

    def public_der(self):
        return self.private.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)

    def sign(self, message):
        return self.private.sign(message, ec.ECDSA(hashes.SHA256()))


class Connection:
    """One TLS connection to the host; from the loopback address `source` when given (inside
    the tests' network namespace every 127.x.y.z is a peer of its own)."""

    def __init__(self, host="127.0.0.1", port=PORT, tls_max=None, timeout=15.0, source=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if tls_max is not None:
            context.maximum_version = tls_max
        raw = socket.create_connection((host, port), timeout=timeout,
                                       source_address=None if source is None else (source, 0))
        self.sock = context.wrap_socket(raw, server_hostname=host)
        self.sock.settimeout(timeout)
        self.buffer = b""
        self.last_keepalive = 0.0

    def certificate_der(self):
        return self.sock.getpeercert(binary_form=True)

    def tls_version(self):
        return self.sock.version()

    def send(self, env):
        self.sock.sendall(frame(env))

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=None):
        """The next envelope; None when the host closed the connection."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack("<I", self.buffer[:4])
                if len(self.buffer) >= 4 + length:
                    body = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    env = korvel_pb2.Envelope()
                    env.ParseFromString(body)
                    return env
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                return None
            if not data:
                return None
            self.buffer += data

    def keepalive(self):
        """Pings when two seconds have passed since the last keepalive, as a device does: without
        traffic on its control connection the host ends the session after 10 s, and a busy
        machine may take that long to deliver what a test waits for."""
        now = time.monotonic()
        if now - self.last_keepalive > 2:
            self.last_keepalive = now
            try:
                self.send(envelope(ping=korvel_pb2.Ping(client_time_ns=KEEPALIVE_TIME)))
            except OSError as e:
                # Why the host ended the session is in its log, when the test keeps one.
                from host_process import session_log_text
                tail = "\n".join(session_log_text().splitlines()[-40:])
                raise AssertionError("the host closed the connection during a wait (%r); its log ends:\n%s"
                                     % (e, tail)) from e

    def recv_until(self, case, timeout=60.0, keepalive=False, between=None):
        """Envelopes until one of `case` arrives; returns (that one, the others). With
        `keepalive` the wait pings as a device does (the pongs are among the others); `between`
        runs while it waits (the keepalive of the device's control connection, when this is
        another). The timeout only ends a wait that is failing: a busy machine can take many
        seconds."""
        others = []
        deadline = time.monotonic() + timeout
        pings = [p for p in (self.keepalive if keepalive else None, between) if p is not None]
        while time.monotonic() < deadline:
            for ping in pings:
                ping()
            wait = max(0.1, deadline - time.monotonic())
            try:
                env = self.recv(timeout=min(wait, 1.0) if pings else wait)
            except socket.timeout:
                if pings:
                    continue
                break
            if env is None:
                break
            if env.WhichOneof("msg") == case:
                return env, others
            others.append(env)
        return None, others

    def ping(self, client_time_ns, timeout=60.0):
        """Pings with `client_time_ns`; the host's next pong that does not answer a keepalive
        ping (None when none comes within `timeout`)."""
        self.send(envelope(ping=korvel_pb2.Ping(client_time_ns=client_time_ns)))
        deadline = time.monotonic() + timeout
        while True:
            pong, _ = self.recv_until("pong", timeout=max(0.1, deadline - time.monotonic()))
            if pong is None or pong.pong.client_time_ns != KEEPALIVE_TIME:
                return pong

    def recv_offer(self, timeout=30.0):
        """The host's WebRTC offer (its SDP text) and the candidates it trickles in the two
        seconds after it, as (mid, m-line index, candidate line). Pings while it waits: making
        the stream ready may take a busy machine longer than the session's allowed silence."""
        offer, _ = self.recv_until("sdp", timeout=timeout, keepalive=True)
        if offer is None or offer.sdp.type != korvel_pb2.Sdp.OFFER:
            raise AssertionError("no offer from the host: %r" % offer)
        candidates = []
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            self.keepalive()
            try:
                env = self.recv(timeout=0.3)
            except OSError:
                continue
            if env is not None and env.HasField("ice"):
                candidates.append((env.ice.mid, env.ice.mline_index, env.ice.candidate))
        return offer.sdp.sdp, candidates

    def answer_offer(self, rtc, timeout=30.0):
        """Takes the host's offer and candidates, has `rtc` (the device's WebRTC side, an
        RtcDevice) answer it and sends the answer; returns (offer SDP, candidates)."""
        offer, candidates = self.recv_offer(timeout)
        self.send(envelope(sdp=korvel_pb2.Sdp(type=korvel_pb2.Sdp.ANSWER,
                                              sdp=rtc.answer(offer, candidates))))
        return offer, candidates

    def start_stream(self, rtc, timeout=30.0, **request):
        """Asks for a stream (an RtcStart made of `request`) and has `rtc` answer its offer;
        returns (offer SDP, candidates)."""
        self.send(envelope(rtc_start=korvel_pb2.RtcStart(**request)))
        return self.answer_offer(rtc, timeout)

    def closed_by_host(self, timeout=15.0):
        """True when the host closes the connection within `timeout` (envelopes are skipped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                env = self.recv(timeout=max(0.1, deadline - time.monotonic()))
            except socket.timeout:
                return False
            if env is None:
                return True
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def connect_when_listening(timeout=20.0):
    """A connection to the host's port, once a host that has just started listens there."""
    def attempt():
        try:
            return Connection(timeout=2)
        except OSError:
            return None
    return wait_for(attempt, timeout, "the host's port")


class Device:
    """A paired (or pairing) device with its own key; its connections come from the loopback
    address `source` when given."""

    def __init__(self, name="Test Pixel", host="127.0.0.1", port=PORT,
                 kind=korvel_pb2.Hello.IPAD, source=None):
        self.name = name
        self.host = host
        self.port = port
        self.source = source
        self.kind = kind
        self.key = DeviceKey()
        self.device_id = None
        self.host_id = None

    def connect(self, **kwargs):
        return Connection(self.host, self.port, source=self.source, **kwargs)

    def pair(self, token, name=None):
        conn = self.connect()
        conn.send(envelope(pair_request=korvel_pb2.PairRequest(
            token=token, device_name=self.name if name is None else name,
            public_key=self.key.public_der())))
        ack = conn.recv()
        conn.close()
        if ack is not None and ack.pair_ack.status == korvel_pb2.HelloAck.OK:
            self.device_id = ack.pair_ack.device_id
            self.host_id = ack.pair_ack.host_id
        return ack

    def hello(self, conn, version=4, channel=korvel_pb2.Hello.CONTROL, device_id=None):
        conn.send(envelope(hello=korvel_pb2.Hello(
            version=version, device_name=self.name,
            device_id=self.device_id if device_id is None else device_id,
            channel=channel, device_kind=self.kind)))
        return conn.recv()

    def answer(self, conn, nonce, host_id=None, device_id=None, key=None):
        message = (AUTH_TAG + (host_id or self.host_id).encode()
                   + (device_id or self.device_id).encode() + nonce)
        conn.send(envelope(auth_response=korvel_pb2.AuthResponse(
            signature=(key or self.key).sign(message))))
        return conn.recv()

    def pair_and_login(self, token):
        """Pairs with `token` and logs in; the control connection. AssertionError when either
        is refused."""
        ack = self.pair(token)
        if ack is None or ack.pair_ack.status != korvel_pb2.HelloAck.OK:
            raise AssertionError("pairing refused: %r" % ack)
        conn, ack = self.login()
        if ack is None or ack.hello_ack.status != korvel_pb2.HelloAck.OK:
            raise AssertionError("login refused: %r" % ack)
        return conn

    def login(self, channel=korvel_pb2.Hello.CONTROL):
        """Connects and authenticates; returns (connection, first answer after the challenge)."""
        conn = self.connect()
        challenge = self.hello(conn, channel=channel)
        if challenge is None or not challenge.HasField("auth_challenge"):
            return conn, challenge
        return conn, self.answer(conn, challenge.auth_challenge.nonce)
